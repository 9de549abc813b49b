/*
 * Exercises ConnectionCache, which opens one WorkspaceDb per workspace id under the fixture's
 * temporary home and hands the same shared object to later callers. The tests cover a fresh open
 * creating the schema in WAL mode, moving a top-level database into .internal, and upgrading an
 * old projects table. They also check that failed opens leave nothing cached, and cover
 * foreign-key actions, concurrent opens and reads, kept rendered texts that any commit
 * invalidates, grouped writes sharing one commit, and idle connections being released. Descriptor
 * counts check that a cache's connections close when the cache goes out of scope.
 */
#include "db/connection_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/paths.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "home_fixture.hpp"
#include "support/resource_counts.hpp"
#include "support/subprocess.hpp"

namespace lumox::db {
namespace {

namespace fs = std::filesystem;

// Each test gets its own cache on top of TempHomeTest, so workspaces resolve under a fresh HOME
// and the cache is destroyed with the fixture.
class ConnectionCacheTest : public testing::TempHomeTest {
 protected:
  // Names of the tables and indexes that the connection sees.
  static std::set<std::string> schema_objects(WorkspaceDb& ws, const char* type) {
    // ws.lock() hands out the writer connection, the same one that is held as the writer in later
    // tests, so the query sees every commit made through it.
    auto held = ws.lock();
    // Names beginning with sqlite_ are SQLite's own bookkeeping objects, so they are filtered out
    // and the expected sets list only the store's schema.
    auto stmt = held.db().prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, std::string_view(type)).ok());
    std::set<std::string> names;
    while (*stmt->step()) names.insert(*stmt->text(0));
    return names;
  }

  static std::string single_text(WorkspaceDb& ws, const char* sql) {
    auto held = ws.lock();
    auto stmt = held.db().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    EXPECT_TRUE(*stmt->step());
    return *stmt->text(0);
  }

  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the caller opens anything.
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // Makes a database file directly, outside the store, as an earlier release would have left it.
  static void make_database(const fs::path& file, const char* sql) {
    fs::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    // ASSERT in a void helper returns only from the helper, so a failure here is reported but the
    // calling test keeps running.
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    // Closed before the cache opens the file, so this handle holds no lock or open descriptor
    // during the test.
    sqlite3_close(raw);
  }

  ConnectionCache cache;
};

TEST_F(ConnectionCacheTest, FreshOpenCreatesTheSchemaInWalModeAndCachesTheConnection) {
  auto first = cache.open("w");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The database lives at <workspace>/.internal/lumox.db, created together with the folder on
  // first open.
  EXPECT_TRUE(fs::is_regular_file(workspace("w") / ".internal" / "lumox.db"));
  EXPECT_EQ(schema_objects(**first, "table"),
            (std::set<std::string>{"meta", "projects", "chats", "messages", "skills"}));
  EXPECT_EQ(schema_objects(**first, "index"), (std::set<std::string>{"idx_messages_chat", "idx_chats_updated"}));
  EXPECT_EQ(single_text(**first, "PRAGMA journal_mode"), "wal");

  // The second open must not touch the disk: with the folder gone it still answers.
  fs::remove_all(workspace("w"));
  auto second = cache.open("w");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ConnectionCacheTest, WorkspaceIdsAreCompareByteForByte) {
  // Ids differing only in letter case must give two cache entries, and the folder keeps the exact
  // case it was given.
  ASSERT_TRUE(cache.open("Acme").ok());
  ASSERT_TRUE(cache.open("acme").ok());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(fs::exists(workspace("Acme") / ".internal" / "lumox.db"));
}

TEST_F(ConnectionCacheTest, MovesATopLevelDatabaseAndItsCompanionsOnlyWhenNoNewOneExists) {
  struct Case {
    const char* name;
    bool old_db, new_db;
    std::vector<std::string> old_companions;  // suffixes present beside the old file
    std::vector<std::string> new_companions;  // suffixes already in .internal
    std::vector<std::string> moved;           // files expected to have moved
    std::vector<std::string> stayed;          // files expected to remain at the top
  };
  // Each row lays out files before the open and lists what must have moved into .internal and what
  // must stay on top. For example, in "old only, companion already inside", lumox.db moves but the
  // top-level -wal stays because .internal already has one. In "both present" nothing moves and
  // the inner database wins.
  const Case cases[] = {
      {"old only, all companions",
       true,
       false,
       {"-wal", "-shm", "-journal"},
       {},
       {"lumox.db", "lumox.db-wal", "lumox.db-shm", "lumox.db-journal"},
       {}},
      {"old only, companion already inside", true, false, {"-wal"}, {"-wal"}, {"lumox.db"}, {"lumox.db-wal"}},
      {"both present", true, true, {"-wal"}, {}, {}, {"lumox.db", "lumox.db-wal"}},
      {"companions without the old file", false, false, {"-wal", "-shm"}, {}, {}, {"lumox.db-wal", "lumox.db-shm"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh workspace per case (legacy0 to legacy3) keeps one case's files from affecting the
    // next, all through the one fixture cache.
    const std::string ws = "legacy" + std::to_string(n++);
    const fs::path top = workspace(ws);
    const fs::path inside = top / ".internal";
    fs::create_directories(inside);
    // The marker tables tell afterwards which of the two files the cache actually opened.
    if (c.old_db) make_database(top / "lumox.db", "CREATE TABLE old_marker (x);");
    if (c.new_db) make_database(inside / "lumox.db", "CREATE TABLE new_marker (x);");
    // Companion files of a closed database: any bytes serve, since nothing opens them here
    // unless they are moved next to a database; empty files are what SQLite itself ignores.
    for (const auto& s : c.old_companions) write(top / ("lumox.db" + s), "");
    // A companion already inside blocks the move of the top-level file with the same suffix.
    for (const auto& s : c.new_companions) write(inside / ("lumox.db" + s), "");

    auto opened = cache.open(ws);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message;
    for (const auto& f : c.moved) {
      EXPECT_FALSE(fs::exists(top / f)) << c.name << ": " << f;
      // SQLite deletes an empty rollback journal when it opens the database, so only the
      // journal's departure from the top level can be seen.
      if (f != "lumox.db-journal") {
        EXPECT_TRUE(fs::exists(inside / f)) << c.name << ": " << f;
      }
    }
    for (const auto& f : c.stayed) EXPECT_TRUE(fs::exists(top / f)) << c.name << ": " << f;
    const auto tables = schema_objects(**opened, "table");
    // old_marker can only be seen if the moved top-level file is the one that was opened.
    if (c.old_db && !c.new_db) {
      EXPECT_TRUE(tables.count("old_marker")) << c.name;
    }
    // When both files existed, the inner one must be opened and the top-level one left unread.
    if (c.new_db) {
      EXPECT_TRUE(tables.count("new_marker")) << c.name;
      EXPECT_FALSE(tables.count("old_marker")) << c.name;
    }
  }
}

TEST_F(ConnectionCacheTest, OldProjectsTableGainsTheSixColumns) {
  // The three-column table is what an older schema left, with one row to show existing data
  // survives the added columns.
  make_database(workspace("w") / ".internal" / "lumox.db",
                "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at "
                "INTEGER NOT NULL);"
                "INSERT INTO projects VALUES ('p1', 'Old', 5);");
  auto opened = cache.open("w");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto project = get_project(**opened, "p1");
  ASSERT_TRUE(project.ok()) << project.error().message;
  ASSERT_TRUE(project->has_value());
  // The row keeps its id, name and created_at of 5, and every column added by the upgrade reads
  // back as its empty default.
  const Project expected{"p1", "Old", {}, {}, {}, {}, {}, 5, {}};
  EXPECT_EQ(**project, expected);

  // A second daemon run opens the up-to-date file; every migration fails and is ignored.
  ConnectionCache again;
  // Opening an already upgraded file with a new cache must still succeed.
  ASSERT_TRUE(again.open("w").ok());
}

TEST_F(ConnectionCacheTest, GarbageFileFailsWithSqliteMessageAndIsRetriedNextTime) {
  const fs::path file = workspace("w") / ".internal" / "lumox.db";
  // 4096 bytes of 'x' carry no SQLite header, so the open fails with SQLite's own error text.
  write(file, std::string(4096, 'x'));
  auto opened = cache.open("w");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "file is not a database");
  // A failed open leaves nothing in the cache, which is why the retry below reaches the disk
  // again.
  EXPECT_EQ(cache.size(), 0u);

  fs::remove(file);
  // With the bad file gone, the same id now creates a fresh database and is cached.
  auto retried = cache.open("w");
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ConnectionCacheTest, InternalAsAFileFailsWithTheOsText) {
  // A regular file named .internal makes creating the folder fail, and the error carries the OS
  // text with its errno in the "(os error N)" form.
  write(workspace("w") / ".internal", "not a folder");
  auto opened = cache.open("w");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "File exists (os error 17)");
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ConnectionCacheTest, ForeignKeysNullChatsOfADeletedProjectAndCascadeMessages) {
  auto opened = cache.open("w");
  ASSERT_TRUE(opened.ok());
  WorkspaceDb& ws = **opened;
  ASSERT_TRUE(insert_project(ws, "p1", "P", "p", "#f97316", 10).ok());
  ASSERT_TRUE(insert_chat(ws, "c1", std::string("p1"), "gpt-4o", 10).ok());
  ASSERT_TRUE(insert_chat(ws, "c2", std::nullopt, "gpt-4o", 10).ok());
  ASSERT_TRUE(append_message(ws, "c2", "user", "hi").ok());

  // Deleting the project must leave its chat behind with a null project_id rather than removing it
  // or failing.
  ASSERT_TRUE(delete_project_row(ws, "p1").ok());
  auto c1 = get_chat_with_messages(ws, "c1");
  ASSERT_TRUE(c1.ok() && c1->has_value());
  EXPECT_EQ((*c1)->project_id, std::nullopt);

  // Deleting the chat must also remove its messages, so the count read afterwards is 0.
  ASSERT_TRUE(delete_chat_row(ws, "c2").ok());
  EXPECT_EQ(single_text(ws, "SELECT CAST(COUNT(*) AS TEXT) FROM messages"), "0");
}

TEST_F(ConnectionCacheTest, TwoThreadsOpeningOneWorkspaceAtOnceBothSucceed) {
  // Eight rounds, each with a fresh cache and workspace, give the race several chances to show up.
  for (int round = 0; round < 8; ++round) {
    ConnectionCache shared;
    const std::string ws = "race" + std::to_string(round);
    std::vector<Result<std::shared_ptr<WorkspaceDb>>> results;
    results.reserve(2);
    std::vector<std::thread> threads;
    // The vector is not thread-safe, so both threads append under this mutex; reserve(2) only
    // avoids reallocation.
    std::mutex results_mutex;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        auto r = shared.open(ws);
        std::lock_guard<std::mutex> g(results_mutex);
        results.push_back(std::move(r));
      });
    }
    for (auto& t : threads) t.join();
    // A failure in either thread shows up here with its message, since gtest assertions are made
    // on the main thread.
    for (auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message;
    // Two simultaneous opens must leave exactly one entry, not a second one that replaced the
    // first.
    EXPECT_EQ(shared.size(), 1u);
    auto cached = shared.open(ws);
    ASSERT_TRUE(cached.ok());
    // The second opener waits for the first and shares its connection.
    EXPECT_EQ(results[0]->get(), results[1]->get());
    EXPECT_EQ(cached->get(), results[0]->get());
  }
}

TEST_F(ConnectionCacheTest, ReadsRunWhileTheWriterIsHeldAndSeeEveryCommitBeforeThem) {
  auto opened = cache.open("w");
  ASSERT_TRUE(opened.ok());
  WorkspaceDb& ws = **opened;
  ASSERT_TRUE(insert_chat(ws, "c1", std::nullopt, "m", 1).ok());
  // The test holds the writer lock for the rest of the test, so anything that needed it would
  // block.
  auto writer = ws.lock();
  // With the writer held, a read neither waits for it nor misses the commit made before.
  auto listed = std::async(std::launch::async, [&] { return select_chats(ws); });
  // The 60-second bound turns a deadlock into a failure instead of a hung test.
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto chats = listed.get();
  ASSERT_TRUE(chats.ok());
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].id, "c1");
}

TEST_F(ConnectionCacheTest, ManyConcurrentReadsUseFewConnectionsThatCloseWithTheCache) {
  // Counted before the cache exists, so the final check proves that everything the cache opened
  // was closed again.
  const std::size_t before = lumox::test::descriptors();
  {
    ConnectionCache own;
    auto opened = own.open("many");
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<WorkspaceDb> ws = *opened;
    ASSERT_TRUE(insert_chat(*ws, "c", std::nullopt, "m", 1).ok());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // 32 threads each read 50 times, so 1600 successful reads are expected.
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto chat = get_chat_with_messages(*ws, "c");
          if (chat.ok() && chat->has_value()) ++good;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every read must succeed; none may fail for lack of a free connection.
    EXPECT_EQ(good.load(), 32 * 50);
    // The writer and at most `kReaders` readers, each a database and a WAL file (the index is
    // shared memory of the process), however many reads ran at once.
    EXPECT_LE(lumox::test::descriptors(), before + 2 * (1 + WorkspaceDb::kReaders) + 2);
  }
  // After the cache scope ends, the descriptor count is back to where it started.
  EXPECT_EQ(lumox::test::descriptors(), before);
}

// Runs the sqlite3 program on the file: a commit by another process.
void commit_from_another_process(const fs::path& file, const std::string& sql) {
  // .timeout 10000 makes the sqlite3 program wait up to 10 seconds on a locked database instead of
  // failing at once with a busy error.
  lumox::test::Subprocess sqlite({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", file.string(), sql}, {});
  ASSERT_EQ(sqlite.wait(), 0) << sqlite.stderr_text();
}

TEST_F(ConnectionCacheTest, AKeptTextLastsUntilAnyoneCommitsAndItsConnectionsCloseWithTheCache) {
  const std::size_t before = lumox::test::descriptors();
  {
    ConnectionCache own;
    auto opened = own.open("kept");
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<WorkspaceDb> ws = *opened;
    ASSERT_TRUE(insert_chat(*ws, "c", std::nullopt, "m", 1).ok());
    int renders = 0;
    // Each call goes through rendered("titles"), whose callback runs only when no kept text is
    // available; renders counts how often that happens.
    const auto titles = [&]() -> std::string {
      auto text = ws->rendered("titles", [&](LockedDb& reader, std::size_t) -> Result<std::string> {
        ++renders;
        auto stmt = reader.db().prepare("SELECT group_concat(title, ',') FROM chats");
        if (!stmt) return std::move(stmt).error();
        if (auto row = stmt->step(); !row || !*row) return fail("no row");
        return stmt->text(0);
      });
      // On failure the text becomes the error message, so a failing EXPECT_EQ shows why.
      return text.ok() ? (*text)->text : "failed: " + text.error().message;
    };
    // kept returns null until a render has stored text under that key.
    EXPECT_EQ(ws->kept("titles"), nullptr);  // nothing rendered yet
    // "New Chat" is the title the chat inserted above reads back with; the second call is served
    // from the kept text, so renders stays at 1.
    EXPECT_EQ(titles(), "New Chat");
    EXPECT_EQ(titles(), "New Chat");
    EXPECT_EQ(renders, 1);

    const fs::path file = database_path("kept");
    // Four ways to commit, from through the writer itself to a separate process, and any of them
    // must invalidate the kept text.
    const struct {
      const char* who;
      std::function<void(const std::string& title)> commit;
    } writers[] = {
        {"a write grouped on the writer",
         [&](const std::string& title) {
           // A grouped write on the writer commits the new title through the store's own path.
           ASSERT_TRUE(ws->grouped_write([&](LockedDb& held) {
                           auto stmt = held.db().prepare("UPDATE chats SET title = ?1");
                           if (!stmt) return Result<void>(std::move(stmt).error());
                           if (auto bound = stmt->bind(1, title); !bound) return bound;
                           return stmt->run();
                         }).ok());
         }},
        {"a statement straight on the writer",
         [&](const std::string& title) {
           // A plain statement on the held writer commits without going through grouped_write.
           auto held = ws->lock();
           ASSERT_TRUE(held.db().exec_batch(("UPDATE chats SET title = '" + title + "'").c_str()).ok());
         }},
        {"another connection of this process",
         [&](const std::string& title) {
           sqlite3* other = nullptr;
           // A second handle of this process, unknown to the cache, with a 10-second busy timeout
           // in case the file is locked.
           ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
           sqlite3_busy_timeout(other, 10000);
           EXPECT_EQ(
               sqlite3_exec(other, ("UPDATE chats SET title = '" + title + "'").c_str(), nullptr, nullptr, nullptr),
               SQLITE_OK);
           sqlite3_close(other);
         }},
        {"another process",
         [&](const std::string& title) {
           // A commit from a separate sqlite3 process, which the cache can only notice through the
           // file itself.
           commit_from_another_process(file, "UPDATE chats SET title = '" + title + "';");
         }},
    };
    int n = 0;
    for (const auto& w : writers) {
      SCOPED_TRACE(w.who);
      auto kept = ws->kept("titles");
      ASSERT_NE(kept, nullptr);
      const std::string title = "t" + std::to_string(++n);
      // Titles run t1 to t4, and each differs from the kept text, so a stale text could not pass
      // as the new one.
      ASSERT_NE(kept->text, title);
      w.commit(title);
      // Once the commit has returned, the kept text is never given out again, and the next
      // render shows the change; from then on that text is kept.
      EXPECT_EQ(ws->kept("titles"), nullptr);
      EXPECT_EQ(titles(), title);
      ASSERT_NE(ws->kept("titles"), nullptr);
      EXPECT_EQ(ws->kept("titles")->text, title);
    }
  }
  // The writer, its readers and the connections that watch for commits are all closed.
  EXPECT_EQ(lumox::test::descriptors(), before);
}

// A commit hook callback: it counts each commit, and returning 0 lets the commit go ahead.
int count_commits(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

std::int64_t messages_of(WorkspaceDb& ws, const char* chat) {
  auto chat_read = get_chat_with_messages(ws, chat);
  EXPECT_TRUE(chat_read.ok() && chat_read->has_value());
  // Returns -1 when the chat cannot be read, so a mismatch shows in the EXPECT_EQ instead of a
  // crash.
  return chat_read.ok() && chat_read->has_value() ? static_cast<std::int64_t>((*chat_read)->messages.size()) : -1;
}

// Waits until a work is being run (it waits for the writer the test holds) and `waiting` more
// wait behind it.
void wait_for_queue(WorkspaceDb& ws, std::size_t waiting) {
  // The loop polls 1200 times at 25 ms, up to 30 seconds, before reporting a failure.
  for (int i = 0; i < 1200; ++i) {
    auto q = ws.write_queue();
    if (q.leading && q.waiting == waiting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the writes never queued up";
}

TEST_F(ConnectionCacheTest, WritesThatComeTogetherShareOneCommitAndAFailingOneStoresNothing) {
  auto opened = cache.open("w");
  ASSERT_TRUE(opened.ok());
  WorkspaceDb& ws = **opened;
  ASSERT_TRUE(insert_chat(ws, "c", std::nullopt, "m", 1).ok());
  int commits = 0;
  {
    auto held = ws.lock();
    // The hook is set on the writer's handle, so each commit that grouped writes make is counted
    // once.
    sqlite3_commit_hook(held.db().handle(), count_commits, &commits);
  }
  const auto append = [&](const char* chat) {
    // chat is captured by value because the returned lambda outlives the call to append.
    return [&ws, chat] {
      return ws.grouped_write([chat](LockedDb& held) { return append_message(held, chat, "user", "hi"); });
    };
  };
  std::vector<std::future<Result<void>>> results;
  {
    // While the writer is held, a first work leads alone and the next three gather behind it.
    auto writer = ws.lock();
    // The first work becomes the leader and then blocks on the writer held by the test.
    results.push_back(std::async(std::launch::async, append("c")));
    // Waiting until the first one leads with nobody behind it ensures that the next three form one
    // group rather than joining it.
    wait_for_queue(ws, 0);
    results.push_back(std::async(std::launch::async, append("c")));
    results.push_back(std::async(std::launch::async, append("no such chat")));
    results.push_back(std::async(std::launch::async, append("c")));
    // Releasing the writer at the end of this scope lets the leader commit alone (commit 1), then
    // the three run together in a single transaction (commit 2).
    wait_for_queue(ws, 3);
  }
  for (auto& r : results) ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(results[0].get().ok());
  EXPECT_TRUE(results[1].get().ok());
  auto refused = results[2].get();
  ASSERT_FALSE(refused.ok());
  // The missing chat is refused by the foreign key, while the two other works in its group are
  // still stored: 3 messages in all.
  EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
  EXPECT_TRUE(results[3].get().ok());
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(messages_of(ws, "c"), 3);
  auto held = ws.lock();
  // The hook is removed because it points at the local commits counter, which must not be used
  // after the test returns.
  sqlite3_commit_hook(held.db().handle(), nullptr, nullptr);
}

TEST_F(ConnectionCacheTest, WhenTheSharedTransactionEndsEveryWorkRunsAgainOnItsOwnOnce) {
  auto opened = cache.open("w");
  ASSERT_TRUE(opened.ok());
  WorkspaceDb& ws = **opened;
  ASSERT_TRUE(insert_chat(ws, "c", std::nullopt, "m", 1).ok());
  std::vector<std::future<Result<void>>> results;
  {
    auto writer = ws.lock();
    results.push_back(std::async(std::launch::async, [&] {
      return ws.grouped_write([](LockedDb& held) { return append_message(held, "c", "user", "first"); });
    }));
    // The first work leads alone, so the two below are the ones that share a transaction.
    wait_for_queue(ws, 0);
    // A work that ends the transaction under the others, as a full disk would.
    results.push_back(std::async(std::launch::async, [&] {
      return ws.grouped_write([](LockedDb& held) -> Result<void> {
        if (auto a = append_message(held, "c", "user", "undone"); !a) return a;
        // ROLLBACK ends the shared transaction and discards both works in it. Each then runs again
        // alone: "undone" rolls itself back once more and stores nothing, and "kept" commits.
        return held.db().exec_batch("ROLLBACK");
      });
    }));
    results.push_back(std::async(std::launch::async, [&] {
      return ws.grouped_write([](LockedDb& held) { return append_message(held, "c", "user", "kept"); });
    }));
    wait_for_queue(ws, 2);
  }
  for (auto& r : results) ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // All three report success; the rollback that this work issues itself is not an error.
  for (auto& r : results) EXPECT_TRUE(r.get().ok());
  auto chat = get_chat_with_messages(ws, "c");
  ASSERT_TRUE(chat.ok() && chat->has_value());
  std::string contents;
  for (const auto& m : (*chat)->messages) contents += m.content + ";";
  EXPECT_EQ(contents, "first;kept;");
  // The connection is left outside any transaction.
  EXPECT_TRUE(append_message(ws, "c", "user", "later").ok());
  // first, kept and later are stored, so the connection accepted a new write after the rollback.
  EXPECT_EQ(messages_of(ws, "c"), 3);
}

}  // namespace
}  // namespace lumox::db

namespace lumox::db {
namespace {

// Descriptors of this process open on `file`.
int opened(const fs::path& file) {
  // descriptor_targets lists the paths this process has open; counting matches gives how many
  // connections hold this file.
  const auto targets = lumox::test::descriptor_targets();
  return static_cast<int>(std::count(targets.begin(), targets.end(), file.string()));
}

TEST_F(ConnectionCacheTest, AnIdleWorkspaceClosesAllButItsWriterAndOpensThemAgainWhenUsed) {
  auto ws = cache.open("w");
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(insert_project(**ws, "p", "P", "p", "#000000", 1));
  const auto render = [&] {
    return (*ws)->rendered("names", [](LockedDb& reader, std::size_t) -> Result<std::string> {
      auto all = select_projects(reader);
      if (!all) return std::move(all).error();
      return std::string(all->size(), 'x');
    });
  };
  // Two reads at once: one of them needs a second read-only connection.
  {
    // Two read guards held at once force a second read-only connection, and the render inside
    // needs one more.
    auto one = (*ws)->read();
    auto other = (*ws)->read();
    ASSERT_TRUE(render());
  }
  const fs::path file = workspace("w") / ".internal" / "lumox.db";
  // At least three connections beyond the writer, and with the writer that is at least four
  // descriptors on the file.
  EXPECT_GE((*ws)->extra_connections(), 3u);
  EXPECT_GE(opened(file), 4);
  ASSERT_NE((*ws)->kept("names"), nullptr);

  // A connection in use stays, whatever its age.
  {
    auto busy = (*ws)->read();
    // An hour ahead makes every connection count as idle, yet the guard keeps one in use, so one
    // stays.
    cache.release_idle(WorkspaceDb::Clock::now() + std::chrono::hours(1));
  }
  EXPECT_EQ((*ws)->extra_connections(), 1u);
  // With the guard gone, the same call closes the rest, leaving only the writer's descriptor and
  // dropping kept texts.
  cache.release_idle(WorkspaceDb::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ((*ws)->extra_connections(), 0u);
  EXPECT_EQ(opened(file), 1);
  EXPECT_EQ((*ws)->kept("names"), nullptr);

  // Used again, it reads what the writer wrote meanwhile.
  ASSERT_TRUE(insert_project(**ws, "q", "Q", "q", "#000000", 2));
  // The render reopens a reader, which sees both projects, so it returns "xx".
  auto again = render();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->text, "xx");
  EXPECT_EQ(select_projects(**ws)->size(), 2u);
}

}  // namespace
}  // namespace lumox::db
