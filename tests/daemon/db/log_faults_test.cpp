// A workspace's log (WAL) on a disk that fails: an idle workspace is checkpointed into its
// database file, and an open that fails leaves what the next open recovers.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/connection_cache.hpp"
#include "db/faults.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "home_fixture.hpp"

namespace lumox::db {
namespace {

#ifdef LUMOX_TEST_SEAMS

namespace fs = std::filesystem;
using faults::Call;
using faults::Plan;

class LogFaults : public testing::TempHomeTest {
 protected:
  void TearDown() override {
    faults::disarm();
    cache.reset();
    TempHomeTest::TearDown();
  }

  // Projects in `ws` as the database file alone holds them, its log left aside.
  long projects_in_file_alone(const std::string& ws) {
    const fs::path copy = home() / "alone.db";
    fs::remove(copy);
    fs::copy_file(database_path(ws), copy);
    auto db = Database::open(copy, SQLITE_OPEN_READONLY);
    if (!db) return -1;
    auto stmt = db->prepare("SELECT count(*) FROM projects");
    if (!stmt) return -1;
    auto row = stmt->step();
    if (!row || !*row) return -1;
    auto count = stmt->integer(0);
    return count ? static_cast<long>(*count) : -1;
  }

  // Workspace `ws` with three projects, as a killed daemon leaves it: the rows in the log only,
  // and the log's index in the state it had (or, without `keep_index`, gone).
  void young_workspace_killed(const std::string& ws, bool keep_index = false) {
    {
      ConnectionCache writer;
      auto db = writer.open(ws + "-live");
      ASSERT_TRUE(db) << db.error().message;
      for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(insert_project(**db, id, id, id, "#000000", 1));
      fs::copy(workspace(ws + "-live"), workspace(ws), fs::copy_options::recursive);
    }
    if (!keep_index) fs::remove(internal_dir(ws) / "lumox.db-shm");
    ASSERT_GT(fs::file_size(internal_dir(ws) / "lumox.db-wal"), 32u);
  }

  std::unique_ptr<ConnectionCache> cache = std::make_unique<ConnectionCache>();
};

TEST_F(LogFaults, AnIdleWorkspaceIsCheckpointedIntoItsDatabaseFile) {
  auto db = cache->open("w");
  ASSERT_TRUE(db) << db.error().message;
  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(insert_project(**db, id, id, id, "#000000", 1));
  EXPECT_EQ(projects_in_file_alone("w"), -1) << "the rows are in the log only";
  // A check that finds the writer unused since the last write.
  cache->release_idle(WorkspaceDb::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(projects_in_file_alone("w"), 3);
}

// Every way the first open of a killed workspace can fail before it has read the log.
TEST_F(LogFaults, AFailedFirstOpenLeavesTheNextOpenWithEveryRow) {
  // Every call that writes fails from the first truncation on, as on a disk that went bad.
  std::vector<Plan> from_the_truncation{Plan{Call::truncate, "", 1, EIO, true}};
  for (Call call : {Call::write, Call::sync, Call::open, Call::rename, Call::link, Call::mkdir})
    from_the_truncation.push_back(Plan{call, "", 1, EIO, true, true});
  const struct Case {
    const char* what;
    std::vector<Plan> plans;
    bool index_left = false;
  } cases[] = {
      {"the log index cannot be mapped", {Plan{Call::shm_map, "", 1, EIO, true}}},
      {"the log index cannot be truncated", {Plan{Call::truncate, "", 1, EIO, true}}},
      {"nothing is written from the truncation on", from_the_truncation},
      {"nothing is written from the truncation on, the old index left", from_the_truncation, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ws = "killed" + std::to_string(n++);
    young_workspace_killed(ws, c.index_left);
    for (const Plan& plan : c.plans) faults::arm(plan);
    {
      ConnectionCache failing;
      auto opened = failing.open(ws);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, "disk I/O error");
    }
    faults::disarm();
    ConnectionCache next;
    auto db = next.open(ws);
    ASSERT_TRUE(db) << db.error().message;
    auto count = count_projects(**db);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 3);
  }
}

// A log whose header is torn cannot be read; the open fails and the log stays as it was,
// instead of an empty schema being written over it.
TEST_F(LogFaults, ALogWithATornHeaderIsNeitherRemovedNorWrittenOver) {
  young_workspace_killed("torn");
  const fs::path log = internal_dir("torn") / "lumox.db-wal";
  std::string bytes;
  {
    std::ifstream in(log, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::fstream out(log, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(8);
    out.write("\xff\xff\xff\xff", 4);  // the page size
  }
  auto opened = cache->open("torn");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "the workspace's database log could not be read");
  cache = std::make_unique<ConnectionCache>();
  {
    std::ifstream in(log, std::ios::binary);
    std::string now(std::istreambuf_iterator<char>(in), {});
    now.replace(8, 4, bytes.substr(8, 4));
    EXPECT_EQ(now, bytes) << "only the torn bytes differ";
  }
  // Mended, the log gives every row back.
  {
    std::fstream out(log, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(8);
    out.write(bytes.data() + 8, 4);
  }
  auto mended = cache->open("torn");
  ASSERT_TRUE(mended) << mended.error().message;
  EXPECT_EQ(*count_projects(**mended), 3);
}

// A log with a whole header whose first frame was cut short holds nothing committed: the
// workspace opens, as SQLite reads it, without those frames.
TEST_F(LogFaults, ALogCutShortInItsFirstFrameOpensEmpty) {
  young_workspace_killed("cut");
  fs::resize_file(internal_dir("cut") / "lumox.db-wal", 32 + 24 + 100);
  auto opened = cache->open("cut");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*count_projects(**opened), 0);
}

TEST_F(LogFaults, AnOpenThatRunsOutOfMemorySaysSo) {
  faults::arm(Plan{Call::shm_map, "", 1, ENOMEM, true});
  auto opened = cache->open("w");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "out of memory");
}

#endif

}  // namespace
}  // namespace lumox::db
