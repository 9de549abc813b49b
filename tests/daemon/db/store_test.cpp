/*
 * Tests the store functions that read and write projects, chats, messages and skills in a
 * workspace database opened through ConnectionCache. Each function takes either the WorkspaceDb or
 * a hold from its lock(), and the hold lets several calls share one lock. The fixture opens
 * workspace "w" once per test. raw runs SQL directly on the connection to make rows that the store
 * functions would never write, and the strict mapping test uses such rows to check that a wrongly
 * typed or malformed column fails the whole read.
 */
#include "db/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/connection_cache.hpp"
#include "db/paths.hpp"
#include "home_fixture.hpp"

namespace lumox::db {
namespace {

// Builds a ProjectFields with only the name set; the other fields stay absent, so an update leaves
// them as they were.
ProjectFields only_name(std::string name) {
  ProjectFields fields;
  fields.name = std::move(name);
  return fields;
}

// Same as only_name but for the description, which may be set to an empty string.
ProjectFields only_description(std::string description) {
  ProjectFields fields;
  fields.description = std::move(description);
  return fields;
}

class StoreTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Every test in this fixture works on workspace "w", opened once here and shared through ws.
    auto opened = cache.open("w");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ws = *opened;
  }

  // Runs SQL directly on the connection, as a hand-edited or damaged file would look.
  void raw(const char* sql) {
    // The hold keeps the workspace locked while the SQL runs and releases it when raw returns.
    auto held = ws->lock();
    ASSERT_TRUE(held.db().exec_batch(sql).ok()) << held.db().last_error();
  }

  // Reads a chat's updated_at through the store, expecting the chat to exist.
  std::int64_t updated_at_of_chat(const char* id) {
    auto chat = get_chat_with_messages(*ws, id);
    EXPECT_TRUE(chat.ok() && chat->has_value());
    return (*chat)->updated_at;
  }

  // Declared before ws, so ws is destroyed before the cache that opened it.
  ConnectionCache cache;
  std::shared_ptr<WorkspaceDb> ws;
};

TEST_F(StoreTest, ProjectRoundTripAndMissingRowsAreNotErrors) {
  ASSERT_TRUE(insert_project(*ws, "p1", "Alpha", "alpha", "#f97316", 100).ok());
  auto got = get_project(*ws, "p1");
  ASSERT_TRUE(got.ok() && got->has_value());
  // The fields run id, name, slug, description, instructions, knowledge, color, created_at,
  // updated_at; inserting sets updated_at equal to created_at, 100.
  const Project expected{"p1", "Alpha", "alpha", {}, {}, {}, "#f97316", 100, 100};
  EXPECT_EQ(**got, expected);

  auto missing = get_project(*ws, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto missing_chat = get_chat_with_messages(*ws, "nope");
  ASSERT_TRUE(missing_chat.ok());
  EXPECT_FALSE(missing_chat->has_value());

  // Deleting, renaming, retitling or updating an id that is not there succeeds and changes
  // nothing.
  EXPECT_TRUE(delete_project_row(*ws, "nope").ok());
  EXPECT_TRUE(delete_chat_row(*ws, "nope").ok());
  EXPECT_TRUE(delete_skill_row(*ws, "nope").ok());
  EXPECT_TRUE(set_chat_model(*ws, "nope", "m").ok());
  EXPECT_TRUE(set_chat_title(*ws, "nope", "t").ok());
  EXPECT_TRUE(update_project_row(*ws, "nope", {}).ok());
}

TEST_F(StoreTest, UpdateProjectRowKeepsAbsentFieldsStoresEmptyTextAndAlwaysMovesUpdatedAt) {
  ASSERT_TRUE(insert_project(*ws, "p1", "Alpha", "alpha", "#f97316", 100).ok());

  // Only the name changes; slug, color and the absent description stay, and updated_at moves to
  // the present time.
  ASSERT_TRUE(update_project_row(*ws, "p1", only_name("Beta")).ok());
  auto after_name = **get_project(*ws, "p1");
  EXPECT_EQ(after_name.name, "Beta");
  EXPECT_EQ(after_name.slug, "alpha");
  EXPECT_EQ(after_name.color, "#f97316");
  EXPECT_EQ(after_name.description, std::nullopt);
  ASSERT_TRUE(after_name.updated_at.has_value());
  EXPECT_GE(*after_name.updated_at, now_secs() - 5);

  // An empty description is stored as an empty string, not as absent.
  ASSERT_TRUE(update_project_row(*ws, "p1", only_description("")).ok());
  EXPECT_EQ((**get_project(*ws, "p1")).description, std::string());

  // updated_at is forced back to 1 so that the following update with no fields can be seen to move
  // it.
  raw("UPDATE projects SET updated_at = 1 WHERE id = 'p1'");
  ASSERT_TRUE(update_project_row(*ws, "p1", ProjectFields{}).ok());
  auto untouched = **get_project(*ws, "p1");
  EXPECT_GT(*untouched.updated_at, 1);
  EXPECT_EQ(untouched.name, "Beta");
  EXPECT_EQ(untouched.description, std::string());

  // ProjectFields is filled in the order name, slug, description, instructions, knowledge, color.
  ProjectFields all{"n", "s", "d", "i", "k", "c"};
  ASSERT_TRUE(update_project_row(*ws, "p1", all).ok());
  auto every = **get_project(*ws, "p1");
  EXPECT_EQ(every.name, "n");
  EXPECT_EQ(every.slug, "s");
  EXPECT_EQ(every.description, "d");
  EXPECT_EQ(every.instructions, "i");
  EXPECT_EQ(every.knowledge, "k");
  EXPECT_EQ(every.color, "c");
  // Updating every field still leaves created_at at its insert value, 100.
  EXPECT_EQ(every.created_at, 100);
}

TEST_F(StoreTest, CountsProjectsAndExactSlugs) {
  ASSERT_TRUE(insert_project(*ws, "p1", "A", "alpha", "#1", 1).ok());
  ASSERT_TRUE(insert_project(*ws, "p2", "A", "alpha-2", "#2", 2).ok());
  EXPECT_EQ(*count_projects(*ws), 2);
  // Slug counting is exact: "Alpha" differs in case and "alpha-3" has no row, so both give 0, and
  // "alpha-2" does not count as "alpha".
  EXPECT_EQ(*count_projects_with_slug(*ws, "alpha"), 1);
  EXPECT_EQ(*count_projects_with_slug(*ws, "Alpha"), 0);
  EXPECT_EQ(*count_projects_with_slug(*ws, "alpha-3"), 0);

  // The locked form lets several operations run under one hold.
  auto held = ws->lock();
  EXPECT_EQ(*count_projects(held), 2);
  ASSERT_TRUE(insert_project(held, "p3", "A", "alpha-3", "#3", 3).ok());
  EXPECT_EQ(*count_projects_with_slug(held, "alpha-3"), 1);
}

TEST_F(StoreTest, ListsComeNewestFirst) {
  ASSERT_TRUE(insert_project(*ws, "old", "Old", "old", "#1", 10).ok());
  ASSERT_TRUE(insert_project(*ws, "new", "New", "new", "#2", 30).ok());
  ASSERT_TRUE(insert_project(*ws, "mid", "Mid", "mid", "#3", 20).ok());
  // Projects are ordered by created_at, newest first: 30, 20, 10 give new, mid, old.
  auto projects = select_projects(*ws);
  ASSERT_TRUE(projects.ok());
  ASSERT_EQ(projects->size(), 3u);
  EXPECT_EQ((*projects)[0].id, "new");
  EXPECT_EQ((*projects)[1].id, "mid");
  EXPECT_EQ((*projects)[2].id, "old");

  ASSERT_TRUE(insert_chat(*ws, "c1", std::nullopt, "m", 10).ok());
  ASSERT_TRUE(insert_chat(*ws, "c2", std::nullopt, "m", 20).ok());
  auto chats = select_chats(*ws);
  ASSERT_TRUE(chats.ok());
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_EQ((*chats)[0].id, "c2");
  // A message moves its chat to the front.
  ASSERT_TRUE(append_message(*ws, "c1", "user", "hello").ok());
  chats = select_chats(*ws);
  EXPECT_EQ((*chats)[0].id, "c1");

  ASSERT_TRUE(upsert_skill(*ws, Skill{"s1", "one", {}, "src", "git", {}, 5}).ok());
  ASSERT_TRUE(upsert_skill(*ws, Skill{"s2", "two", "d", "src", "local", "1.0", 9}).ok());
  // Skills are ordered by installed_at, newest first, so s2 at 9 comes before s1 at 5.
  auto skills = select_skills(*ws);
  ASSERT_TRUE(skills.ok());
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0], (Skill{"s2", "two", "d", "src", "local", "1.0", 9}));
  EXPECT_EQ((*skills)[1], (Skill{"s1", "one", {}, "src", "git", {}, 5}));

  EXPECT_TRUE(select_projects(*ws).ok());
  ConnectionCache other;
  // A fresh workspace lists nothing and returns empty vectors, not errors.
  auto empty = other.open("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(select_projects(**empty)->empty());
  EXPECT_TRUE(select_chats(**empty)->empty());
  EXPECT_TRUE(select_skills(**empty)->empty());
}

TEST_F(StoreTest, ChatsStoreModelAndProjectAsGivenAndMessagesInInsertionOrder) {
  ASSERT_TRUE(insert_chat(*ws, "c1", std::nullopt, "", 50).ok());
  auto chat = **get_chat_with_messages(*ws, "c1");
  // The model is stored as given, even an empty one, the title starts as "New Chat" and there are
  // no messages.
  EXPECT_EQ(chat, (Chat{"c1", std::nullopt, "New Chat", "", 50, 50, {}}));

  // A chat tied to a project that does not exist fails the foreign key check and leaves no row.
  auto bad = insert_chat(*ws, "c2", std::string("no-such-project"), "m", 50);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(get_chat_with_messages(*ws, "c2")->has_value());

  ASSERT_TRUE(append_message(*ws, "c1", "user", "first").ok());
  ASSERT_TRUE(append_message(*ws, "c1", "assistant", "second").ok());
  ASSERT_TRUE(append_message(*ws, "c1", "user", "third").ok());
  chat = **get_chat_with_messages(*ws, "c1");
  // Messages come back in the order they were appended, whatever their roles.
  EXPECT_EQ(chat.messages, (std::vector<Message>{{"user", "first"}, {"assistant", "second"}, {"user", "third"}}));
  EXPECT_GE(chat.updated_at, now_secs() - 5);

  ASSERT_TRUE(set_chat_model(*ws, "c1", "gpt-4o").ok());
  // An empty title is stored as given, not replaced by the default.
  ASSERT_TRUE(set_chat_title(*ws, "c1", "").ok());
  chat = **get_chat_with_messages(*ws, "c1");
  EXPECT_EQ(chat.model, "gpt-4o");
  EXPECT_EQ(chat.title, "");

  // A second insert with the same id fails on the unique key, and SQLite's message is returned as
  // it stands.
  auto duplicate = insert_chat(*ws, "c1", std::nullopt, "m", 50);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: chats.id");
}

TEST_F(StoreTest, AppendMessageOnAnUnknownChatFailsAndTouchesNoChat) {
  ASSERT_TRUE(insert_chat(*ws, "c1", std::nullopt, "m", 50).ok());
  auto failed = append_message(*ws, "ghost", "user", "hi");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "FOREIGN KEY constraint failed");
  // c1 keeps its updated_at of 50, so the failed append changed no chat.
  EXPECT_EQ(updated_at_of_chat("c1"), 50);
}

TEST_F(StoreTest, AppendMessageGivesTheChatTheMessageTime) {
  ASSERT_TRUE(insert_chat(*ws, "c1", std::nullopt, "m", 50).ok());
  ASSERT_TRUE(append_message(*ws, "c1", "user", "hi").ok());
  auto held = ws->lock();
  // The SQL compares the message's created_at with its chat's updated_at and yields 1 when they
  // are equal.
  auto stmt = held.db().prepare("SELECT m.created_at = c.updated_at FROM messages m JOIN chats c ON c.id = m.chat_id");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer(0), 1);
}

TEST_F(StoreTest, UpsertSkillReplacesEveryColumnOfTheSameId) {
  ASSERT_TRUE(upsert_skill(*ws, Skill{"skill_a", "A", "old", "git@x", "git", "1", 5}).ok());
  const Skill second{"skill_a", "A2", std::nullopt, "/tmp/a", "local", std::nullopt, 7};
  // The second upsert replaces every column; fields absent from it become absent in the row rather
  // than keeping the old values.
  ASSERT_TRUE(upsert_skill(*ws, second).ok());
  auto skills = select_skills(*ws);
  ASSERT_TRUE(skills.ok());
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0], second);
}

TEST_F(StoreTest, StrictMappingFailsTheWholeOperationOnAWrongTypeOrBadUtf8) {
  struct Case {
    const char* name;
    const char* setup;
    std::function<bool(WorkspaceDb&)> operation;  // true when the operation failed
  };
  // Each case writes directly with raw SQL one value that the store would not produce: a REAL or
  // text where an integer belongs, a BLOB where text belongs, or malformed text. The operation
  // must then fail as a whole, even when other rows are well formed.
  const Case cases[] = {
      {"REAL created_at in a listed project",
       "INSERT INTO projects (id, name, created_at) VALUES ('good', 'G', 1);"
       "INSERT INTO projects (id, name, created_at) VALUES ('bad', 'B', 1.5);",
       [](WorkspaceDb& d) { return !select_projects(d).ok(); }},
      {"REAL created_at in one project", "INSERT INTO projects (id, name, created_at) VALUES ('bad', 'B', 1.5);",
       [](WorkspaceDb& d) { return !get_project(d, "bad").ok(); }},
      {"invalid UTF-8 in a project name",
       "INSERT INTO projects (id, name, created_at) VALUES ('bad', CAST(x'ff' AS TEXT), 1);",
       [](WorkspaceDb& d) { return !select_projects(d).ok(); }},
      {"a BLOB where text belongs", "INSERT INTO projects (id, name, created_at) VALUES ('bad', x'41', 1);",
       [](WorkspaceDb& d) { return !get_project(d, "bad").ok(); }},
      {"text in a chat's updated_at", "INSERT INTO chats VALUES ('c', NULL, 't', 'm', 1, 'soon');",
       [](WorkspaceDb& d) { return !select_chats(d).ok() && !get_chat_with_messages(d, "c").ok(); }},
      {"invalid UTF-8 in a message",
       "INSERT INTO chats VALUES ('c', NULL, 't', 'm', 1, 1);"
       "INSERT INTO messages (chat_id, role, content, created_at) VALUES ('c', 'user', "
       "CAST(x'c328' AS TEXT), 1);",
       [](WorkspaceDb& d) { return !get_chat_with_messages(d, "c").ok(); }},
      {"REAL in a skill's installed_at", "INSERT INTO skills VALUES ('s', 'n', NULL, 'src', 'git', NULL, 2.5);",
       [](WorkspaceDb& d) { return !select_skills(d).ok(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    ConnectionCache fresh;
    // Each case gets its own workspace, "strict0", "strict1" and so on, because several setups
    // insert the same ids.
    auto opened = fresh.open("strict" + std::to_string(n++));
    ASSERT_TRUE(opened.ok());
    {
      auto held = (*opened)->lock();
      ASSERT_TRUE(held.db().exec_batch(c.setup).ok()) << c.name << ": " << held.db().last_error();
    }
    EXPECT_TRUE(c.operation(**opened)) << c.name;
  }

  // The failure names the column's storage class and position.
  raw("INSERT INTO projects (id, name, created_at) VALUES ('bad', 'B', 1.5);");
  auto failed = get_project(*ws, "bad");
  ASSERT_FALSE(failed.ok());
  // Index 7 is created_at, counting from 0 in the Project field order above.
  EXPECT_EQ(failed.error().message, "Invalid column type REAL at index 7 (created_at), expected INTEGER");
}

TEST_F(StoreTest, ProjectWithoutUpdatedAtMapsToAnAbsentField) {
  // The row leaves updated_at and slug NULL, and both map to absent fields rather than to errors.
  raw("INSERT INTO projects (id, name, created_at) VALUES ('p', 'P', 3);");
  auto project = get_project(*ws, "p");
  ASSERT_TRUE(project.ok() && project->has_value());
  EXPECT_EQ((*project)->updated_at, std::nullopt);
  EXPECT_EQ((*project)->slug, std::nullopt);
}

}  // namespace
}  // namespace lumox::db
