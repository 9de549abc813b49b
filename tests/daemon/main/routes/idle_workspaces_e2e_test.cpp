// The descriptors of a daemon that opened many workspaces: while they are used each holds several
// connections (the writer, read-only readers, the watches that tell when a list changed); once
// they are idle each is down to its writer alone, and a request then opens what it needs again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/db/home_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often each file of each workspace database is open in the process: "<ws>/<file>" to count.
std::map<std::string, int> open_database_files(pid_t pid, const fs::path& workspaces) {
  std::map<std::string, int> open;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    const fs::path inside = target.lexically_relative(workspaces);
    if (inside.empty() || *inside.begin() == "..") continue;
    open[(*inside.begin()).string() + "/" + target.filename().string()] += 1;
  }
  return open;
}

// What the process's descriptors are open on, each target with its count.
std::map<std::string, int> fd_targets(pid_t pid) {
  std::map<std::string, int> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    targets[ec ? "?" : target.string()] += 1;
  }
  return targets;
}

// Every descriptor but those of the server's event loops, whose threads the pool starts as the
// load asks and keeps, and but its sockets (see sockets()).
std::size_t descriptors(const std::map<std::string, int>& targets) {
  std::size_t n = 0;
  for (const auto& [target, count] : targets) {
    if (target == "anon_inode:[eventfd]" || target == "anon_inode:[eventpoll]" || target == "anon_inode:[timerfd]" ||
        target.rfind("socket:", 0) == 0)
      continue;
    n += static_cast<std::size_t>(count);
  }
  return n;
}

// The daemon's sockets. At the start the connection of the readiness check may not be closed on
// the daemon's side yet.
std::size_t sockets(const std::map<std::string, int>& targets) {
  std::size_t n = 0;
  for (const auto& [target, count] : targets)
    if (target.rfind("socket:", 0) == 0) n += static_cast<std::size_t>(count);
  return n;
}

std::string listing(const std::map<std::string, int>& targets) {
  std::string text;
  for (const auto& [target, count] : targets)
    if (target.find("/.lumox/workspaces/") == std::string::npos) text += target + " x" + std::to_string(count) + "\n";
  return text;
}

class IdleWorkspaces : public db::testing::TempHomeTest {};

TEST_F(IdleWorkspaces, AnIdleWorkspaceKeepsOneConnection) {
  test::DaemonProcess daemon({{"HOME", home().string()}, {"LUMOX_TEST_WORKSPACE_IDLE_MS", "300"}});
  ASSERT_TRUE(daemon.running());
  const fs::path workspaces = home() / ".lumox" / "workspaces";
  constexpr int kWorkspaces = 12;
  // One reading of the descriptors for every count at the start. Whatever the daemon still has open
  // of its start or of the readiness check (a socket on its way to close, a file being read) may be
  // gone later, so beside the workspaces' own files the counts may only come down from here.
  const auto targets_at_start = fd_targets(daemon.pid());
  const std::size_t at_start = descriptors(targets_at_start);
  const std::size_t sockets_at_start = sockets(targets_at_start);

  // Each workspace gets a project and a chat, and its lists are read from several connections
  // at once, so that it opens readers and watches beside its writer.
  for (int i = 0; i < kWorkspaces; ++i) {
    const std::string ws = "/workspaces/w" + std::to_string(i);
    ASSERT_EQ(test::call(daemon.port(), "POST", ws + "/projects", R"({"name":"P"})", true).status, 200);
    ASSERT_EQ(test::call(daemon.port(), "POST", ws + "/chats", R"({"model":"m"})", true).status, 200);
    std::vector<std::thread> lists;
    for (int k = 0; k < 4; ++k)
      lists.emplace_back([&, k] { (void)test::call(daemon.port(), "GET", ws + (k % 2 ? "/projects" : "/chats")); });
    for (auto& t : lists) t.join();
  }
  const auto busy = open_database_files(daemon.pid(), workspaces);
  int connections_while_busy = 0;
  for (const auto& [file, count] : busy)
    if (file.size() > 9 && file.substr(file.size() - 9) == "/lumox.db") connections_while_busy += count;
  EXPECT_GT(connections_while_busy, kWorkspaces) << "every workspace used only its writer";
  EXPECT_GT(descriptors(fd_targets(daemon.pid())), at_start + 3 * kWorkspaces);

  // Once idle: each workspace's database open once, on a writer that has read nothing since, and
  // nothing else of the workspaces (no log, no mapping of its index, no kept list's memory file).
  std::map<std::string, int> expected;
  for (int i = 0; i < kWorkspaces; ++i) expected["w" + std::to_string(i) + "/lumox.db"] = 1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::map<std::string, int> idle;
  std::map<std::string, int> now;
  while (std::chrono::steady_clock::now() < deadline) {
    idle = open_database_files(daemon.pid(), workspaces);
    now = fd_targets(daemon.pid());
    if (idle == expected && descriptors(now) <= at_start + 3 * kWorkspaces && sockets(now) <= sockets_at_start) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(idle, expected);
  EXPECT_LE(descriptors(now), at_start + 3 * kWorkspaces) << "at start:\n"
                                                          << listing(targets_at_start) << "now:\n"
                                                          << listing(now);
  EXPECT_LE(sockets(now), sockets_at_start) << "a connection was left open";

  // An idle workspace serves as before, opening what its requests need again.
  auto projects = test::call(daemon.port(), "GET", "/workspaces/w7/projects");
  ASSERT_EQ(projects.status, 200);
  EXPECT_EQ(nlohmann::json::parse(projects.body).size(), 1u);
  auto chats = test::call(daemon.port(), "GET", "/workspaces/w7/chats");
  ASSERT_EQ(chats.status, 200);
  EXPECT_EQ(nlohmann::json::parse(chats.body).size(), 1u);
}

}  // namespace
}  // namespace lumox::routes
