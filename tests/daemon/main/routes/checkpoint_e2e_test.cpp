// A young workspace lives in its log (WAL) until something copies the log into the database
// file. The daemon does that when a workspace goes idle and when it is stopped by a signal, so
// that the database file alone holds what was written, whatever happens to the log later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "daemon/db/home_fixture.hpp"
#include "db/sqlite.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Checkpoints : public db::testing::TempHomeTest {
 protected:
  fs::path database(const std::string& ws) { return workspace(ws) / ".internal" / "lumox.db"; }

  // The projects that the database file holds on its own, its log left aside; -1 when it holds
  // no table of them yet.
  long projects_in_file_alone(const std::string& ws) {
    const fs::path copy = home() / "alone.db";
    std::error_code ec;
    fs::remove(copy, ec);
    if (!fs::copy_file(database(ws), copy, ec)) return -1;
    auto db = db::Database::open(copy, SQLITE_OPEN_READONLY);
    if (!db) return -1;
    auto stmt = db->prepare("SELECT count(*) FROM projects");
    if (!stmt) return -1;
    auto row = stmt->step();
    if (!row || !*row) return -1;
    auto count = stmt->integer(0);
    return count ? static_cast<long>(*count) : -1;
  }

  // The ids of `n` new projects.
  std::vector<std::string> make_projects(int port, const std::string& ws, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto made = test::call(port, "POST", "/workspaces/" + ws + "/projects", R"({"name":"P"})", true);
      EXPECT_EQ(made.status, 200);
      if (made.status == 200) ids.push_back(nlohmann::json::parse(made.body)["id"]);
    }
    return ids;
  }

  // Waits until the database file alone holds `n` projects, for at most `limit`.
  bool file_alone_reaches(const std::string& ws, long n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (projects_in_file_alone(ws) != n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// True once the process has ended (it stays a zombie until its owner reaps it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

TEST_F(Checkpoints, AKilledDaemonsIdleWorkspaceIsInItsDatabaseFile) {
  test::DaemonProcess daemon({{"HOME", home().string()}, {"LUMOX_TEST_WORKSPACE_IDLE_MS", "200"}});
  ASSERT_TRUE(daemon.running());
  const auto ids = make_projects(daemon.port(), "w", 5);
  ASSERT_EQ(ids.size(), 5u);
  ASSERT_TRUE(file_alone_reaches("w", 5, 30s));
  // Writes that use only the writer, into a workspace that was idle before.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(test::call(daemon.port(), "DELETE", "/workspaces/w/projects/" + ids[i], "", true).status, 204);
  EXPECT_TRUE(file_alone_reaches("w", 3, 30s));
  ::kill(daemon.pid(), SIGKILL);
  EXPECT_EQ(projects_in_file_alone("w"), 3);
}

TEST_F(Checkpoints, ADaemonStoppedByASignalLeavesItsWorkspacesInTheirDatabaseFiles) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string ws = "w" + std::to_string(sig);
    // No workspace goes idle while this runs.
    test::DaemonProcess daemon({{"HOME", home().string()}, {"LUMOX_TEST_WORKSPACE_IDLE_MS", "3600000"}});
    ASSERT_TRUE(daemon.running());
    make_projects(daemon.port(), ws, 3);
    ASSERT_EQ(projects_in_file_alone(ws), -1) << "the rows are in the log only";
    ::kill(daemon.pid(), sig);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended(daemon.pid()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended(daemon.pid()));
    EXPECT_EQ(projects_in_file_alone(ws), 3);
  }
}

}  // namespace
}  // namespace lumox::routes
