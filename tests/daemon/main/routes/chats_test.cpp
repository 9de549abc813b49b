/*
 * Exercises the chat routes of workspace "w" through the fixture's call(), which sends a request
 * and hands back status, headers and body. Tests create chats with POST, then check the list,
 * read, change and delete replies. Some tests set up messages or timestamps by writing straight to
 * the workspace database that state.cache->open gives. age() pins a chat's updated_at to 5, so
 * that a later PATCH can be seen to move it or to leave it alone.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "db/store.hpp"
#include "route_fixture.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ChatRoutes : public testing::RouteTest {
 protected:
  // Sends `body` as a new chat and returns the parsed reply; a status other than 200 is recorded
  // as a failure without stopping the test.
  json create(const json& body) {
    auto r = call("POST", "/workspaces/w/chats", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Moves a chat's time back so that a later change shows in `updated_at`.
  void age(const std::string& id) {
    auto db = state.cache->open("w");
    ASSERT_TRUE(db.ok());
    // The statement is prepared and run while `held` keeps the workspace connection locked.
    auto held = (*db)->lock();
    auto stmt = held.db().prepare("UPDATE chats SET updated_at = 5 WHERE id = ?1");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, id).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
};

// A GET alone is enough to create the workspace's database file under .internal.
TEST_F(ChatRoutes, ListOfANewWorkspaceCreatesItsDatabaseAndIsEmpty) {
  auto r = call("GET", "/workspaces/w/chats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_TRUE(fs::exists(workspace("w") / ".internal" / "lumox.db"));
}

TEST_F(ChatRoutes, CreateAnswersTheStoredValuesWithTheIdsSecondsAsItsTimes) {
  auto r = call("POST", "/workspaces/w/chats", R"({"model":"gpt-4o"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("content-type"), "application/json");
  std::smatch m;
  // Groups: 1 is the decimal part of the id, 2 its hex part with no leading zero, 3 created_at, 4
  // updated_at; the keys must appear in exactly this order.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(R"re(\{"id":"c_(\d+)_(0|[1-9a-f][0-9a-f]*)","project_id":null,"title":"New Chat","model":"gpt-4o",)re"
                 R"re("created_at":(\d+),"updated_at":(\d+),"messages":\[\]\})re")))
      << r.body;
  // The id's decimal part equals both times, e.g. id "c_42_a" must come with created_at 42 and
  // updated_at 42.
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[3], m[4]);

  // The list entry is the created record without its "messages" key, with keys in the same order.
  EXPECT_EQ(call("GET", "/workspaces/w/chats").body,
            R"([{"id":")" + json::parse(r.body)["id"].get<std::string>() +
                R"(","project_id":null,"title":"New Chat","model":"gpt-4o","created_at":)" + m[3].str() +
                R"(,"updated_at":)" + m[3].str() + "}]");

  // An empty model and an explicit null project are stored as given.
  const json empty = create(json{{"model", ""}, {"project_id", nullptr}});
  EXPECT_EQ(empty["model"], "");
  EXPECT_TRUE(empty["project_id"].is_null());
}

TEST_F(ChatRoutes, CreateWithAnUnknownProjectFailsOnTheForeignKeyAndStoresNothing) {
  auto r = call("POST", "/workspaces/w/chats", R"({"model":"m","project_id":"proj_nope"})");
  // The store's error text is passed through as the body with status 500; the empty list that
  // follows shows no row was left behind.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "FOREIGN KEY constraint failed");
  EXPECT_EQ(call("GET", "/workspaces/w/chats").body, "[]");

  auto project = call("POST", "/workspaces/w/projects", R"({"name":"P"})");
  const std::string pid = json::parse(project.body)["id"];
  // The same request with an existing project's id succeeds and echoes that id.
  EXPECT_EQ(create(json{{"model", "m"}, {"project_id", pid}})["project_id"], pid);
}

TEST_F(ChatRoutes, ReadGivesMessagesInOrderAndUnknownIdsAnswer404) {
  const json chat = create(json{{"model", "m"}});
  const std::string id = chat["id"];
  {
    auto db = state.cache->open("w");
    ASSERT_TRUE(db.ok());
    // Messages are appended through the store directly; the route must return them in the order
    // they were appended.
    ASSERT_TRUE(db::append_message(**db, id, "user", "hello").ok());
    ASSERT_TRUE(db::append_message(**db, id, "assistant", "hi there").ok());
  }
  const json read = json::parse(call("GET", "/workspaces/w/chats/" + id).body);
  EXPECT_EQ(read["messages"],
            json::parse(R"([{"role":"user","content":"hello"},{"role":"assistant","content":"hi there"}])"));

  auto missing = call("GET", "/workspaces/w/chats/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "chat not found");
}

TEST_F(ChatRoutes, ChangeAppliesGivenFieldsAndAnEmptyBodyChangesNothing) {
  const json chat = create(json{{"model", "m"}});
  const std::string id = chat["id"];
  age(id);
  // An empty object, explicit nulls and an array of nulls are each taken as no change: updated_at
  // staying at 5 shows the row was not written.
  for (const char* body : {"{}", R"({"model":null,"title":null})", "[null,null]"}) {
    auto r = call("PATCH", "/workspaces/w/chats/" + id, body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    const json same = json::parse(r.body);
    EXPECT_EQ(same["updated_at"], 5) << body;
    EXPECT_EQ(same["model"], "m");
    EXPECT_EQ(same["title"], "New Chat");
  }

  auto r = call("PATCH", "/workspaces/w/chats/" + id, R"({"model":"claude","title":""})");
  ASSERT_EQ(r.status, 200);
  const json changed = json::parse(r.body);
  EXPECT_EQ(changed["model"], "claude");
  EXPECT_EQ(changed["title"], "");
  // A real change stamps a fresh time, which is larger than the 5 that age() set.
  EXPECT_GT(changed["updated_at"].get<std::int64_t>(), 5);

  // A change moves the chat to the front of the list.
  const json other = create(json{{"model", "m"}});
  // Both chats are pinned to the same time, so only the PATCH that follows can decide which one
  // comes first.
  age(other["id"]);
  age(id);
  call("PATCH", "/workspaces/w/chats/" + id, R"({"title":"t"})");
  EXPECT_EQ(json::parse(call("GET", "/workspaces/w/chats").body)[0]["id"], id);
}

TEST_F(ChatRoutes, ChangeOfAnUnknownIdAnswers404AndStoresNothing) {
  auto r = call("PATCH", "/workspaces/w/chats/nope", R"({"model":"m","title":"t"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "chat not found");
  EXPECT_EQ(call("GET", "/workspaces/w/chats").body, "[]");
}

TEST_F(ChatRoutes, DeleteRemovesTheChatWithItsMessagesAndAnswers204Always) {
  const json chat = create(json{{"model", "m"}});
  const std::string id = chat["id"];
  {
    auto db = state.cache->open("w");
    ASSERT_TRUE(db::append_message(**db, id, "user", "hello").ok());
  }
  // The second DELETE targets a chat that is already gone and still answers 204 with an empty
  // body.
  for (int i = 0; i < 2; ++i) {
    auto r = call("DELETE", "/workspaces/w/chats/" + id);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(call("GET", "/workspaces/w/chats/" + id).status, 404);
  auto db = state.cache->open("w");
  auto held = (*db)->lock();
  // Counting over the whole messages table works because this chat held the only message.
  auto stmt = held.db().prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(stmt.ok() && *stmt->step());
  EXPECT_EQ(*stmt->integer(0), 0);
}

}  // namespace
}  // namespace lumox::routes
