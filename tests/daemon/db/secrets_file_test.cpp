/*
 * Tests the workspace secrets file: parsing and rendering its JSON text, applying one key's
 * change, and loading, writing and updating the file under a temporary home. Parsing, rendering
 * and the update rule are checked as plain functions first. The fixture tests then go through
 * secrets_path, so the file lands in the workspace's .internal folder. The last test runs three
 * writers, each changing a different key through update_secrets, while a reader keeps reading the
 * file, and checks that no update is lost and that no partial text is ever read.
 */
#include "db/secrets_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "db/paths.hpp"
#include "home_fixture.hpp"
#include "support/files.hpp"

namespace lumox::db {
namespace {

namespace fs = std::filesystem;
using lumox::test::slurp;

// The fixture writes arbitrary bytes at the secrets path, so that loading can be tried on damaged
// files.
class SecretsFileTest : public testing::TempHomeTest {
 protected:
  // The parent folders are created first because the stream would fail without them; the ofstream
  // is a temporary, so the file is closed before the call returns.
  void put_file(const std::string& bytes) {
    fs::create_directories(secrets_path("w").parent_path());
    std::ofstream(secrets_path("w"), std::ios::binary) << bytes;
  }
};

TEST(SecretsText, ReadsLenientlyButRefusesTheWholeTextOnAnyFault) {
  // Secrets is built in the order anthropic, openai, gemini, so this value holds only the OpenAI
  // key.
  const Secrets openai_only{std::nullopt, "sk-1", std::nullopt};
  // Known keys are read when they hold a string or null, and values keep their inner spaces; outer
  // whitespace and unknown keys, even repeated ones, are ignored. Any fault makes the whole result
  // an empty Secrets: a non-string value, a repeated known key, text after the object, a
  // non-object top level, or bytes before the object. The NUL case is built with length 26 so that
  // the byte after the closing brace stays in the string.
  const std::pair<std::string, Secrets> cases[] = {
      {R"({"openai_api_key":"sk-1"})", openai_only},
      {" \n{\"openai_api_key\": \"sk-1\", \"anthropic_api_key\": null}\n ", openai_only},
      {R"({"openai_api_key":"sk-1","extra":[1,{"a":[true]}],"extra":2})", openai_only},
      {R"({"openai_api_key":"  spaced  "})", {std::nullopt, "  spaced  ", std::nullopt}},
      {R"({"anthropic_api_key":"a","openai_api_key":"o","gemini_api_key":"g"})", {"a", "o", "g"}},
      {R"({"openai_api_key":5})", {}},
      {R"({"openai_api_key":true})", {}},
      {R"({"openai_api_key":["sk"]})", {}},
      {R"({"openai_api_key":{"k":"sk"}})", {}},
      {R"({"openai_api_key":"a","openai_api_key":"a"})", {}},
      {R"({"openai_api_key":"sk-1"} x)", {}},
      {R"({"openai_api_key":"sk-1"}{})", {}},
      {std::string("{\"openai_api_key\":\"sk-1\"}\0", 26), {}},
      {"\xef\xbb\xbf{\"openai_api_key\":\"sk-1\"}", {}},
      {R"(["sk-1"])", {}},
      {R"("sk-1")", {}},
      {"null", {}},
      {"", {}},
      {"{", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_secrets(text), expected) << text;
}

TEST(SecretsText, RendersAllThreeKeysPrettyWithoutAFinalLineFeed) {
  // Rendering writes all three keys in a fixed order with two-space indentation, writes absent
  // keys as null and adds no final line feed.
  EXPECT_EQ(*render_secrets({}),
            "{\n  \"anthropic_api_key\": null,\n  \"openai_api_key\": null,\n"
            "  \"gemini_api_key\": null\n}");
  EXPECT_EQ(*render_secrets({"a\"b\\c\n\x01", "caf\xc3\xa9/", std::nullopt}),
            "{\n  \"anthropic_api_key\": \"a\\\"b\\\\c\\n\\u0001\",\n"
            "  \"openai_api_key\": \"caf\xc3\xa9/\",\n  \"gemini_api_key\": null\n}");
}

// The value is changed in place: keep leaves it, remove clears it, and set trims Unicode white
// space first. So "  sk-test-1234\n" stores "sk-test-1234", and a set whose value trims to nothing
// clears the key.
TEST(SecretsText, UpdateTrimsUnicodeWhiteSpaceAndTreatsBlankAsRemoval) {
  struct Case {
    std::optional<std::string> stored;
    SecretChange change;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"old", SecretChange::keep(), "old"},
      {"old", SecretChange::remove(), std::nullopt},
      {"old", SecretChange::set("  sk-test-1234\n"), "sk-test-1234"},
      {"old", SecretChange::set("   "), std::nullopt},
      {"old", SecretChange::set(""), std::nullopt},
      {std::nullopt, SecretChange::set("\xe3\x80\x80k\xc2\xa0"), "k"},
      {std::nullopt, SecretChange::keep(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A copy is needed because the cases are const and apply_secret_update changes its argument.
    auto stored = c.stored;
    apply_secret_update(stored, c.change);
    EXPECT_EQ(stored, c.after) << c.change.text;
  }
}

TEST_F(SecretsFileTest, MissingOrDamagedFilesReadAsNoKeys) {
  EXPECT_EQ(load_secrets("w"), Secrets{});
  // Loading a missing file creates no workspace folder.
  EXPECT_FALSE(fs::exists(workspace("w")));
  // A damaged file also reads as no keys; once it is rewritten as valid JSON, the key is read
  // again.
  put_file("{\"openai_api_key\":\"\xff\"}");
  EXPECT_EQ(load_secrets("w"), Secrets{});
  put_file(R"({"openai_api_key":"sk-1"})");
  EXPECT_EQ(load_secrets("w").openai_api_key, "sk-1");
}

TEST_F(SecretsFileTest, WriteMakesInternalAndAPrivateFileWithNothingBeside) {
  ASSERT_TRUE(write_secrets("w", {std::nullopt, "sk-test-1234", std::nullopt}).ok());
  const fs::path file = secrets_path("w");
  EXPECT_EQ(slurp(file),
            "{\n  \"anthropic_api_key\": null,\n  \"openai_api_key\": \"sk-test-1234\",\n"
            "  \"gemini_api_key\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so the file must be owner read and write
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder must hold only secrets.json, so the write leaves no temporary or other file beside
  // it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secrets.json"});

  // A file that was readable by others before is replaced by a private one.
  ::chmod(file.c_str(), 0644);
  // A second write over a file that was chmodded to 0644 must end at 0600, so the old file's mode
  // is not kept.
  ASSERT_TRUE(write_secrets("w", {}).ok());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretsFileTest, WriteFailsWithTheOsTextWhenInternalIsAFile) {
  fs::create_directories(workspace("w"));
  std::ofstream(workspace("w") / ".internal") << "in the way";
  auto written = write_secrets("w", {});
  ASSERT_FALSE(written.ok());
  // With .internal taken by a regular file the folder cannot be made, and the error carries the OS
  // text with its errno in the form "(os error N)".
  EXPECT_EQ(written.error().message, "File exists (os error 17)");
}

TEST_F(SecretsFileTest, ConcurrentUpdatesOfDifferentKeysLoseNoneAndReadersNeverSeeATornFile) {
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The first write gives the reader a complete file to find from its first read on.
  ASSERT_TRUE(write_secrets("w", {}).ok());
  std::thread reader([&] {
    // Any read that is empty or does not end in a brace counts as torn, so the final count must
    // stay 0.
    while (!done) {
      const std::string text = slurp(secrets_path("w"));
      // Every complete file ends with the closing brace and parses; a partial one would not.
      if (text.empty() || text.back() != '}') ++torn;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts from no keys, so the check after the round sees only that round's three
    // values.
    ASSERT_TRUE(write_secrets("w", {}).ok());
    std::vector<std::thread> writers;
    const char* values[] = {"anthropic", "openai", "gemini"};
    for (int k = 0; k < 3; ++k) {
      // k is captured by value because the loop variable changes; round and values are captured by
      // reference, which holds because every writer is joined before the round ends.
      writers.emplace_back([&, k] {
        auto updated = update_secrets("w", [&](Secrets& s) {
          auto& field = k == 0 ? s.anthropic_api_key : k == 1 ? s.openai_api_key : s.gemini_api_key;
          apply_secret_update(field, SecretChange::set(std::string(values[k]) + "-" + std::to_string(round)));
        });
        EXPECT_TRUE(updated.ok());
      });
    }
    for (auto& t : writers) t.join();
    const auto r = std::to_string(round);
    // If two updates read the same old file and each wrote back its own copy, one key would hold
    // the older round's value and this check would fail.
    EXPECT_EQ(load_secrets("w"), (Secrets{"anthropic-" + r, "openai-" + r, "gemini-" + r}));
  }
  // done is set only after every round, so the reader keeps running through all the writes.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace lumox::db
