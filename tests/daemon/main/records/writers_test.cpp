#include "main/records/writers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace lumox::records;

std::string text(const nlohmann::ordered_json& value) {
  auto written = write_compact(value);
  EXPECT_TRUE(written.ok());
  return written.ok() ? *written : std::string();
}

TEST(Writers, WriteEveryKeyInOrderWithNullForAbsentValues) {
  EXPECT_EQ(text(to_json(Version{"lumoxd", "0.0.2", "0.0.2"})),
            R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
  EXPECT_EQ(text(to_json(ModelInfo{"llama3:8b", 4661224676u, "llama", "ollama"})),
            R"({"name":"llama3:8b","size":4661224676,"family":"llama","provider":"ollama"})");
  EXPECT_EQ(text(to_json(ToolStatus{"Git", "git", false, std::nullopt, "", ""})),
            R"({"name":"Git","binary":"git","installed":false,"version":null,"icon":"","description":""})");
  EXPECT_EQ(
      text(to_json(SecretsStatus{{true, "sk-…abcd", false}, {false, std::nullopt, false}, {true, "AIza…wxyz", true}})),
      R"({"anthropic":{"set":true,"hint":"sk-…abcd","from_env":false},)"
      R"("openai":{"set":false,"hint":null,"from_env":false},)"
      R"("gemini":{"set":true,"hint":"AIza…wxyz","from_env":true}})");
  EXPECT_EQ(text(to_json_array(std::vector<Version>{})), "[]");
}

TEST(Writers, EscapeOnlyQuotesBackslashesAndControlCharactersInLowerCaseHex) {
  const std::string raw = std::string("q\"b\\n\n t\t c\x1f d\x7f \xC3\xA9 \xF0\x9F\x98\x80 /") + '\0';
  EXPECT_EQ(text(to_json(PathResp{raw})),
            "{\"path\":\"q\\\"b\\\\n\\n t\\t c\\u001f d\x7f \xC3\xA9 \xF0\x9F\x98\x80 /\\u0000\"}");
}

TEST(Writers, PathRespReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(text(to_json(PathResp{"/home/u/a\xFF\xC3"})), "{\"path\":\"/home/u/a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Writers, TextThatIsNotUtf8FailsWithTheWritersMessage) {
  auto written = write_compact(to_json(Version{"a\xFF", "1", "1"}));
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().message.empty());
}

}  // namespace

namespace {

using namespace lumox::records;

std::string stored(const lumox::Result<std::string>& written) {
  EXPECT_TRUE(written.ok());
  return written.ok() ? *written : std::string();
}

TEST(Writers, StoredRecordsKeepEveryKeyWithNullsAndAnEmptyMessageList) {
  lumox::db::Project project{"proj_1_a",   "Docs", std::nullopt, std::nullopt, "Be brief",
                             std::nullopt, "#fff", -5,           std::nullopt};
  EXPECT_EQ(stored(write_json(project)),
            R"({"id":"proj_1_a","name":"Docs","slug":null,"description":null,"instructions":"Be brief",)"
            R"("knowledge":null,"color":"#fff","created_at":-5,"updated_at":null})");

  lumox::db::Chat chat{"c_1_a", std::nullopt, "New Chat", "gpt-4o", 1, 2, {}};
  EXPECT_EQ(
      stored(write_json(chat)),
      R"({"id":"c_1_a","project_id":null,"title":"New Chat","model":"gpt-4o","created_at":1,"updated_at":2,"messages":[]})");
  chat.project_id = "proj_1_a";
  chat.messages = {{"user", "hi"}, {"assistant", "hello"}};
  EXPECT_EQ(
      stored(write_json(chat)),
      R"({"id":"c_1_a","project_id":"proj_1_a","title":"New Chat","model":"gpt-4o","created_at":1,"updated_at":2,)"
      R"("messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})");

  lumox::db::ChatSummary summary{"c_1_a", std::nullopt, "t", "m", 1, 2};
  EXPECT_EQ(stored(write_json(summary)),
            R"({"id":"c_1_a","project_id":null,"title":"t","model":"m","created_at":1,"updated_at":2})");

  lumox::db::Skill skill{"skill_w", "Writer", std::nullopt, "/tmp/w/", "path", std::nullopt, 7};
  EXPECT_EQ(
      stored(write_json(skill)),
      R"({"id":"skill_w","name":"Writer","description":null,"source":"/tmp/w/","source_kind":"path","version":null,"installed_at":7})");
}

TEST(Writers, StoredTextsAreWrittenAsTheJsonLibraryWritesThem) {
  // Every byte value below 0x80 alone, in a run and at the ends, and non-ASCII of every length.
  std::vector<std::string> texts = {"", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"};
  std::string every;
  for (int c = 0; c < 0x80; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("a" + std::string(1, static_cast<char>(c)) +
                    "\xC3\xA9"
                    "b");
    every.push_back(static_cast<char>(c));
  }
  texts.push_back(every);
  for (const auto& t : texts) {
    lumox::db::Skill skill{t, t, t, t, t, std::nullopt, -9223372036854775807 - 1};
    nlohmann::ordered_json o;
    o["id"] = t;
    o["name"] = t;
    o["description"] = t;
    o["source"] = t;
    o["source_kind"] = t;
    o["version"] = nullptr;
    o["installed_at"] = skill.installed_at;
    EXPECT_EQ(stored(write_json(skill)), o.dump()) << ::testing::PrintToString(t);
  }
}

TEST(Writers, AStoredTextThatIsNotUtf8FailsWithTheJsonLibrarysMessage) {
  for (const std::string bad : {"a\xFF", "ok \xC3", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong"}) {
    lumox::db::Chat chat{"c", std::nullopt, "t", "m", 1, 2, {{"user", "fine"}, {"assistant", bad}}};
    auto written = write_json(chat);
    ASSERT_FALSE(written.ok());
    std::string expected;
    try {
      (void)nlohmann::ordered_json(bad).dump();
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    EXPECT_EQ(written.error().message, expected);
    EXPECT_FALSE(expected.empty());
  }
}

}  // namespace
