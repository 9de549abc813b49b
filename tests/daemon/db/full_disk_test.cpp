// Writes on a full disk, as SQLite tests its own: each fails with an error and leaves what was
// stored as it was, and once there is room again the same write succeeds. The workspace lives on
// a small tmpfs of the test's own (support/private_mounts.hpp), filled to the last page.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/connection_cache.hpp"
#include "db/secrets_file.hpp"
#include "db/store.hpp"
#include "home_fixture.hpp"
#include "support/private_mounts.hpp"

namespace lumox::db {
namespace {

namespace fs = std::filesystem;

class FullDiskTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mounts.emplace();
    if (!mounts->failure().empty()) GTEST_SKIP() << mounts->failure();
    fs::create_directories(workspace("w"));
    ASSERT_EQ(mounts->tmpfs(workspace("w"), 1 << 20), "");
    auto opened = cache->open("w");
    ASSERT_TRUE(opened) << opened.error().message;
    ws = *opened;
  }
  void TearDown() override {
    ws.reset();
    cache.reset();
    mounts.reset();
    TempHomeTest::TearDown();
  }

  // Everything the writes below could change, as one comparable text.
  std::string stored() {
    std::string text;
    auto projects = select_projects(*ws);
    EXPECT_TRUE(projects);
    for (const auto& p : *projects) text += "project " + p.id + " " + p.name + "\n";
    auto chat = get_chat_with_messages(*ws, "c");
    EXPECT_TRUE(chat && *chat);
    text += "chat " + (*chat)->title + " " + std::to_string((*chat)->updated_at) + "\n";
    for (const auto& m : (*chat)->messages) text += "message " + m.role + " " + m.content + "\n";
    auto skills = select_skills(*ws);
    EXPECT_TRUE(skills);
    for (const auto& k : *skills) text += "skill " + k.id + "\n";
    const Secrets secrets = load_secrets("w");
    text += "key " + secrets.openai_api_key.value_or("none") + "\n";
    return text;
  }

  std::optional<test::PrivateMounts> mounts;
  std::unique_ptr<ConnectionCache> cache = std::make_unique<ConnectionCache>();
  std::shared_ptr<WorkspaceDb> ws;
};

TEST_F(FullDiskTest, EveryWriteFailsAndChangesNothingThenSucceedsWithRoom) {
  ASSERT_TRUE(insert_project(*ws, "p1", "One", "one", "#000000", 1));
  ASSERT_TRUE(insert_chat(*ws, "c", std::nullopt, "m", 1));
  ASSERT_TRUE(append_message(*ws, "c", "user", "hello"));
  ASSERT_TRUE(update_secrets("w", [](Secrets& s) { s.openai_api_key = "sk-old"; }));

  const std::string big(64 * 1024, 'b');  // spans many pages, so no free corner of one can hold it
  struct Case {
    const char* what;
    std::function<Result<void>()> write;
    const char* error;
  };
  const Case cases[] = {
      {"a new project", [&] { return insert_project(*ws, "p2", "Two", "two", "#000000", 2); },
       "database or disk is full"},
      {"a changed project",
       [&] {
         ProjectFields fields;
         fields.name = "Renamed";
         fields.knowledge = big;
         return update_project_row(*ws, "p1", fields);
       },
       "database or disk is full"},
      {"a message and the chat's time", [&] { return append_message(*ws, "c", "user", big); },
       "database or disk is full"},
      {"a reply stored with others in one transaction",
       [&] { return ws->grouped_write([&](LockedDb& held) { return append_message(held, "c", "assistant", big); }); },
       "database or disk is full"},
      {"a skill",
       [&] {
         return upsert_skill(*ws, Skill{"s", "S", big, "src", "git", std::nullopt, 3});
       },
       "database or disk is full"},
      {"the secrets file", [&] { return update_secrets("w", [](Secrets& s) { s.openai_api_key = "sk-new"; }); },
       "No space left on device (os error 28)"},
  };
  const fs::path filler = workspace("w") / "filler";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = stored();
    ASSERT_GT(test::fill_disk(filler), 0u);
    auto written = c.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.error);
    EXPECT_EQ(stored(), before);
    fs::remove(filler);
    EXPECT_TRUE(c.write()) << "with room again";
    EXPECT_NE(stored(), before);
  }

  // The file is whole after all of it.
  auto held = ws->lock();
  auto check = held.db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(*check->text(0), "ok");
}

}  // namespace
}  // namespace lumox::db
