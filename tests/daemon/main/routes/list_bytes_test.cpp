// The list replies and the chat reply, byte for byte, for workspaces large enough to matter. The
// expected text is built here from the rows as SQLite returns them (the same statements, so ties
// come in the same order), with every key in its record's order, through the JSON library's own
// compact writer. The stored texts carry every character class that JSON escapes or passes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/paths.hpp"
#include "db/store.hpp"
#include "route_fixture.hpp"

namespace lumox::routes {
namespace {

using ordered = nlohmann::ordered_json;

// Quotes, reverse solidi, every short escape, other control characters and NUL, DEL, solidus,
// non-ASCII of every length, the line separators that JSON lets through, a byte order mark.
const std::vector<std::string> kPieces = {
    "plain",
    "quote\"d",
    "back\\slash",
    "\b\f\n\r\t",
    std::string("nul\0x", 5),
    "\x01\x1f\x7f",
    "a/b</script>",
    "caf\xC3\xA9",
    "\xE2\x80\xA8\xE2\x80\xA9",
    "\xF0\x9F\x98\x80 emoji",
    "",
    " spaced ",
    std::string(300, 'w'),
    "\xEF\xBB\xBF"
    "bom",
};

// Builds a text from a "t<i> " prefix and two of the 14 pieces, e.g. i = 2 gives "t2 " +
// kPieces[2] + kPieces[(14 + 3) % 14 = 3], a reverse solidus text followed by the short escapes.
std::string text_for(std::uint64_t i) {
  return "t" + std::to_string(i) + " " + kPieces[i % kPieces.size()] + kPieces[(i * 7 + 3) % kPieces.size()];
}

// SQL NULL becomes JSON null; a read error is recorded as a failure and also yields null.
ordered text_or_null(const db::Statement& s, int column) {
  auto v = s.optional_text(column);
  EXPECT_TRUE(v.ok());
  if (!v.ok() || !*v) return nullptr;
  return **v;
}
// Same as text_or_null, for integer columns.
ordered integer_or_null(const db::Statement& s, int column) {
  auto v = s.optional_integer(column);
  EXPECT_TRUE(v.ok());
  if (!v.ok() || !*v) return nullptr;
  return **v;
}

// Opens workspace "w" once in SetUp and keeps its handle in db_, so tests can write rows and build
// reference replies on the same connection that the routes use.
class ListBytes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    auto opened = state.cache->open("w");
    ASSERT_TRUE(opened.ok());
    db_ = *opened;
  }

  // Runs a batch of SQL under the connection lock, putting the store's last error into the failure
  // message.
  void run(const char* sql) {
    auto held = db_->lock();
    ASSERT_TRUE(held.db().exec_batch(sql).ok()) << held.db().last_error();
  }

  // Runs `sql` once per row index, binding ?1 = i and the values that `bind` gives, all in one
  // transaction.
  template <class Bind>
  void insert_rows(int count, const char* sql, Bind bind) {
    // BEGIN and COMMIT wrap every insert in one transaction; each row gets a freshly prepared
    // statement.
    auto held = db_->lock();
    ASSERT_TRUE(held.db().exec_batch("BEGIN").ok());
    for (int i = 0; i < count; ++i) {
      auto stmt = held.db().prepare(sql);
      ASSERT_TRUE(stmt.ok()) << held.db().last_error();
      bind(*stmt, static_cast<std::uint64_t>(i));
      ASSERT_TRUE(stmt->run().ok()) << held.db().last_error();
    }
    ASSERT_TRUE(held.db().exec_batch("COMMIT").ok());
  }

  // The reference text: every row of `sql`, each made into an object by `row`.
  template <class Row>
  std::string expected_array(const char* sql, Row row) {
    // Steps until the rows run out or a step fails, then writes the array compactly; ordered_json
    // keeps keys in the order `row` set them.
    auto held = db_->lock();
    auto stmt = held.db().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    ordered out = ordered::array();
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) break;
      out.push_back(row(*stmt));
    }
    return out.dump();
  }

  std::shared_ptr<db::WorkspaceDb> db_;
};

// Reads columns 0 to 8 in the SELECT's order and sets the keys in that same order, which is the
// order the reply must use.
ordered project_row(const db::Statement& s) {
  ordered o;
  o["id"] = text_or_null(s, 0);
  o["name"] = text_or_null(s, 1);
  o["slug"] = text_or_null(s, 2);
  o["description"] = text_or_null(s, 3);
  o["instructions"] = text_or_null(s, 4);
  o["knowledge"] = text_or_null(s, 5);
  o["color"] = text_or_null(s, 6);
  o["created_at"] = integer_or_null(s, 7);
  o["updated_at"] = integer_or_null(s, 8);
  return o;
}

// Columns 0 to 5 of the chat SELECT, keyed in the same order.
ordered chat_row(const db::Statement& s) {
  ordered o;
  o["id"] = text_or_null(s, 0);
  o["project_id"] = text_or_null(s, 1);
  o["title"] = text_or_null(s, 2);
  o["model"] = text_or_null(s, 3);
  o["created_at"] = integer_or_null(s, 4);
  o["updated_at"] = integer_or_null(s, 5);
  return o;
}

// Columns 0 to 6 of the skill SELECT, keyed in the same order.
ordered skill_row(const db::Statement& s) {
  ordered o;
  o["id"] = text_or_null(s, 0);
  o["name"] = text_or_null(s, 1);
  o["description"] = text_or_null(s, 2);
  o["source"] = text_or_null(s, 3);
  o["source_kind"] = text_or_null(s, 4);
  o["version"] = text_or_null(s, 5);
  o["installed_at"] = integer_or_null(s, 6);
  return o;
}

// Stored as extreme times to check that both ends of the 64-bit range are written in full.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Times with many ties and both extremes, so that the order of equal keys counts as well.
std::int64_t time_for(std::uint64_t i) {
  // The checks run in order, e.g. i = 0 and i = 101 give kMax, i = 103 gives kMin, i = 6 gives -6
  // and i = 4 gives 4 * 1000003 = 4000012.
  if (i % 101 == 0) return kMax;
  if (i % 103 == 0) return kMin;
  if (i % 3 == 0) return -static_cast<std::int64_t>(i % 17);
  return static_cast<std::int64_t>(i % 41) * 1000003;
}

TEST_F(ListBytes, ProjectChatAndSkillListsAreTheRowsInOrderWithEveryKeyInItsRecordsOrder) {
  constexpr int kProjects = 600, kChats = 3000, kSkills = 3000;
  insert_rows(kProjects,
              "INSERT INTO projects (id, name, slug, description, instructions, knowledge, color, created_at, "
              "updated_at) VALUES ('p' || ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              [](db::Statement& s, std::uint64_t i) {
                // Null when (i + k) is a multiple of 4, e.g. i = 3 with k = 1, so each nullable
                // column is null on a different set of rows.
                const auto maybe = [&](std::uint64_t k) {
                  return (i + k) % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>(text_for(i + k));
                };
                ASSERT_TRUE(s.bind(1, static_cast<std::int64_t>(i)).ok());
                ASSERT_TRUE(s.bind(2, text_for(i)).ok());
                ASSERT_TRUE(s.bind(3, maybe(1)).ok());
                ASSERT_TRUE(s.bind(4, maybe(2)).ok());
                ASSERT_TRUE(s.bind(5, maybe(3)).ok());
                ASSERT_TRUE(s.bind(6, maybe(5)).ok());
                ASSERT_TRUE(s.bind(7, maybe(6)).ok());
                ASSERT_TRUE(s.bind(8, time_for(i)).ok());
                // Every fifth project leaves updated_at null, so the list also has to write null
                // times.
                if (i % 5 == 0) {
                  ASSERT_TRUE(s.bind_null(9).ok());
                } else {
                  ASSERT_TRUE(s.bind(9, time_for(i + 1)).ok());
                }
              });
  insert_rows(kChats,
              "INSERT INTO chats (id, project_id, title, model, created_at, updated_at) "
              "VALUES ('c_' || ?1, ?2, ?3, ?4, ?5, ?6)",
              [](db::Statement& s, std::uint64_t i) {
                ASSERT_TRUE(s.bind(1, static_cast<std::int64_t>(i)).ok());
                // Every third chat has no project; the rest point at p0 to p599, which the
                // projects inserted above supply for the foreign key.
                if (i % 3 == 0) {
                  ASSERT_TRUE(s.bind_null(2).ok());
                } else {
                  ASSERT_TRUE(s.bind(2, "p" + std::to_string(i % kProjects)).ok());
                }
                ASSERT_TRUE(s.bind(3, text_for(i)).ok());
                ASSERT_TRUE(s.bind(4, text_for(i + 1)).ok());
                ASSERT_TRUE(s.bind(5, time_for(i + 2)).ok());
                ASSERT_TRUE(s.bind(6, time_for(i)).ok());
              });
  insert_rows(kSkills,
              "INSERT INTO skills (id, name, description, source, source_kind, version, installed_at) "
              "VALUES ('skill_' || ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              [](db::Statement& s, std::uint64_t i) {
                ASSERT_TRUE(s.bind(1, static_cast<std::int64_t>(i)).ok());
                ASSERT_TRUE(s.bind(2, text_for(i)).ok());
                // Description is null for even i and version is null when i is a multiple of 3, so
                // both nullable columns vary independently.
                ASSERT_TRUE(s.bind(3, i % 2 ? std::optional<std::string>(text_for(i + 1)) : std::nullopt).ok());
                ASSERT_TRUE(s.bind(4, text_for(i + 2)).ok());
                ASSERT_TRUE(s.bind(5, std::string_view(i % 2 ? "git" : "path")).ok());
                ASSERT_TRUE(s.bind(6, i % 3 ? std::optional<std::string>(text_for(i + 3)) : std::nullopt).ok());
                ASSERT_TRUE(s.bind(7, time_for(i)).ok());
              });

  // Each list's route path, the SELECT that builds its reference text and the row builder; equal
  // sort keys come back in the order SQLite gives for this statement.
  const struct {
    const char* path;
    const char* sql;
    ordered (*row)(const db::Statement&);
  } lists[] = {
      {"/workspaces/w/projects",
       "SELECT id, name, slug, description, instructions, knowledge, color, created_at, updated_at\n"
       "FROM projects ORDER BY created_at DESC",
       project_row},
      {"/workspaces/w/chats",
       "SELECT id, project_id, title, model, created_at, updated_at\nFROM chats ORDER BY updated_at DESC", chat_row},
      {"/workspaces/w/skills",
       "SELECT id, name, description, source, source_kind, version, installed_at\nFROM skills ORDER BY "
       "installed_at DESC",
       skill_row},
  };
  for (const auto& list : lists) {
    const std::string expected = expected_array(list.sql, list.row);
    // More than 100000 bytes makes sure the rows really were inserted and the reply is large.
    ASSERT_GT(expected.size(), 100000u) << list.path;
    // Twice: a second read of an unchanged list answers the same bytes.
    for (int round = 0; round < 2; ++round) {
      auto reply = call("GET", list.path);
      ASSERT_EQ(reply.status, 200) << list.path;
      EXPECT_EQ(*reply.header("content-type"), "application/json");
      EXPECT_TRUE(reply.body == expected) << list.path << ": the reply differs from the rows";
    }
  }

  // A change shows in the next list.
  ASSERT_TRUE(db::set_chat_title(*db_, "c_7", "renamed \"now\"").ok());
  auto after = call("GET", "/workspaces/w/chats");
  EXPECT_TRUE(after.body == expected_array(lists[1].sql, chat_row));
  EXPECT_NE(after.body.find(R"("title":"renamed \"now\"")"), std::string::npos);
}

TEST_F(ListBytes, AChatWithManyMessagesIsItsRowAndItsMessagesInOrder) {
  // A raw row with a quote and a newline in the title and the largest 64-bit updated_at.
  run("INSERT INTO chats VALUES ('c', NULL, 'T\"\n', 'm', -1, 9223372036854775807);");
  // ?1 supplies created_at, so the message times run from 0 upward in the order the rows are
  // inserted.
  insert_rows(2000, "INSERT INTO messages (chat_id, role, content, created_at) VALUES ('c', ?2, ?3, ?1)",
              [](db::Statement& s, std::uint64_t i) {
                ASSERT_TRUE(s.bind(1, static_cast<std::int64_t>(i)).ok());
                ASSERT_TRUE(s.bind(2, std::string_view(i % 2 ? "assistant" : "user")).ok());
                ASSERT_TRUE(s.bind(3, text_for(i)).ok());
              });
  ordered chat;
  chat["id"] = "c";
  chat["project_id"] = nullptr;
  chat["title"] = "T\"\n";
  chat["model"] = "m";
  chat["created_at"] = -1;
  chat["updated_at"] = kMax;
  // The message array is parsed back into ordered_json so that the whole chat is written in a
  // single compact dump.
  chat["messages"] = ordered::parse(expected_array(
      "SELECT role, content FROM messages WHERE chat_id = 'c' ORDER BY id ASC", [](const db::Statement& s) {
        ordered o;
        o["role"] = text_or_null(s, 0);
        o["content"] = text_or_null(s, 1);
        return o;
      }));
  auto reply = call("GET", "/workspaces/w/chats/c");
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == chat.dump());
}

TEST_F(ListBytes, AListReadAgainShowsEveryChangeMadeSinceWhoeverMadeIt) {
  // Joins the listed titles with ";" and adds "@" when a chat has a project, so one string shows
  // both the titles and whether each chat has a project.
  const auto titles = [&] {
    std::string out;
    for (const auto& c : nlohmann::json::parse(call("GET", "/workspaces/w/chats").body)) {
      out += c["title"].get<std::string>() + (c["project_id"].is_null() ? "" : "@") + ";";
    }
    return out;
  };
  EXPECT_EQ(titles(), "");
  auto project = nlohmann::json::parse(call("POST", "/workspaces/w/projects", R"({"name":"P"})").body);
  const std::string pid = project["id"];
  const std::string id = nlohmann::json::parse(
      call("POST", "/workspaces/w/chats", R"({"model":"m","project_id":")" + pid + "\"}").body)["id"];
  EXPECT_EQ(titles(), "New Chat@;");
  // Reading the list again, with nothing changed in between, must give the same result.
  EXPECT_EQ(titles(), "New Chat@;");

  // Through the routes.
  ASSERT_EQ(call("PATCH", "/workspaces/w/chats/" + id, R"({"title":"one"})").status, 200);
  EXPECT_EQ(titles(), "one@;");
  // Deleting the project clears the chat's project through the schema alone.
  ASSERT_EQ(call("DELETE", "/workspaces/w/projects/" + pid).status, 204);
  EXPECT_EQ(titles(), "one;");
  // Straight on the workspace's connection.
  run("UPDATE chats SET title = 'two'");
  EXPECT_EQ(titles(), "two;");
  // Another connection to the same file, as another program would make.
  sqlite3* other = nullptr;
  // A separate SQLite connection to the same file; the busy timeout makes it wait up to 5000 ms
  // for a lock instead of failing at once.
  ASSERT_EQ(sqlite3_open(db::database_path("w").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  EXPECT_EQ(sqlite3_exec(other, "UPDATE chats SET title = 'three'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(titles(), "three;");
  // A statement that changes no row changes nothing.
  run("UPDATE chats SET title = 'four' WHERE id = 'none'");
  EXPECT_EQ(titles(), "three;");
  ASSERT_EQ(call("DELETE", "/workspaces/w/chats/" + id).status, 204);
  EXPECT_EQ(titles(), "");
}

TEST_F(ListBytes, AKeptListIsAnsweredWithoutItsHandlerUntilAWriteAndWithTheHandlersReply) {
  // plan() returns a handle whose ready() gives a kept reply when there is one, and whose run()
  // calls the route's handler.
  http::Router router(state, route_table());
  const auto plan = [&](const std::string& path) {
    return router.plan(http::Request{"GET", path, std::nullopt, {{"host", "127.0.0.1"}}, {}});
  };
  // A workspace that is not open is never opened for it.
  auto unopened = plan("/workspaces/fresh/chats");
  ASSERT_TRUE(unopened.ready);
  EXPECT_FALSE(unopened.ready());
  EXPECT_FALSE(std::filesystem::exists(db::database_path("fresh")));

  ASSERT_EQ(call("POST", "/workspaces/w/projects", R"({"name":"P"})").status, 200);
  ASSERT_EQ(call("POST", "/workspaces/w/chats", R"({"model":"m"})").status, 200);
  for (const char* path : {"/workspaces/w/chats", "/workspaces/w/projects", "/workspaces/w/skills"}) {
    SCOPED_TRACE(path);
    auto first = plan(path);
    ASSERT_TRUE(first.ready);
    EXPECT_FALSE(first.ready());  // rendered by no one yet
    http::Request request{"GET", path, std::nullopt, {{"host", "127.0.0.1"}}, {}};
    // After the handler has answered once, the next plan must hand back that same reply, with the
    // same status, header order and body bytes.
    const http::Reply handled = first.run(request);
    auto kept = plan(path).ready();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, handled.status);
    ASSERT_EQ(kept->headers.size(), handled.headers.size());
    for (std::size_t i = 0; i < kept->headers.size(); ++i) {
      EXPECT_EQ(kept->headers[i].name, handled.headers[i].name);
      EXPECT_EQ(kept->headers[i].value, handled.headers[i].value);
    }
    EXPECT_TRUE(kept->body_bytes() == handled.body_bytes());
  }
  // A write that was answered: the kept chat list is not given out again.
  ASSERT_EQ(call("POST", "/workspaces/w/chats", R"({"model":"m"})").status, 200);
  // The write empties the kept chat list; the GET that follows renders it again, and the plan
  // after that has a kept reply once more.
  EXPECT_FALSE(plan("/workspaces/w/chats").ready());
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/workspaces/w/chats").body).size(), 2u);
  EXPECT_TRUE(plan("/workspaces/w/chats").ready());
}

TEST_F(ListBytes, ARowThatCannotBeReadFailsTheWholeListWithTheStoresText) {
  const struct {
    const char* setup;
    const char* path;
    const char* text;
  } cases[] = {
      {"INSERT INTO chats VALUES ('a', NULL, 't', 'm', 1, 1), ('b', NULL, 't', 'm', 1, 'soon');",
       "/workspaces/%s/chats", "Invalid column type TEXT at index 5 (updated_at), expected INTEGER"},
      {"INSERT INTO chats VALUES ('a', NULL, 't', 'm', 1, 2), ('b', NULL, CAST(x'c328' AS TEXT), 'm', 1, 1);",
       "/workspaces/%s/chats", "Invalid UTF-8 text at index 2 (title)"},
      {"INSERT INTO skills VALUES ('s', 'n', NULL, 'src', 'git', NULL, 2.5);", "/workspaces/%s/skills",
       "Invalid column type REAL at index 6 (installed_at), expected INTEGER"},
      {"INSERT INTO projects (id, name, created_at) VALUES ('p', x'00', 1);", "/workspaces/%s/projects",
       "Invalid column type BLOB at index 1 (name), expected TEXT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own workspace, "bad0", "bad1" and so on, so one bad row cannot affect
    // another case's list.
    const std::string ws = "bad" + std::to_string(n++);
    auto opened = state.cache->open(ws);
    ASSERT_TRUE(opened.ok());
    {
      auto held = (*opened)->lock();
      ASSERT_TRUE(held.db().exec_batch(c.setup).ok()) << held.db().last_error();
    }
    std::string path = c.path;
    // Puts the case's workspace name where %s stands in the path.
    path.replace(path.find("%s"), 2, ws);
    auto reply = call("GET", path);
    EXPECT_EQ(reply.status, 500) << c.text;
    // The whole list fails with the store's error text as a plain text body rather than leaving
    // out the bad row.
    EXPECT_EQ(reply.body, c.text);
    EXPECT_EQ(*reply.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace lumox::routes
