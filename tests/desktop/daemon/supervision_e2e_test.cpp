// Daemon supervision through the real desktop: the probe on 127.0.0.1:47821, the start of lumoxd
// from the desktop's own folder, the relay of its output and the kill at exit. Each test runs in a
// network namespace of its own, where 47821 is free until the test takes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/process.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::eventually;
using lumox::test::process_gone;

namespace {

constexpr int kDaemonPort = 47821;

struct Run {
  int status;
  std::string out;
};

// Runs the desktop directly until its standard output holds `until`, then ends it with SIGTERM.
Run run_desktop_until(DesktopSandbox& box, const std::string& until) {
  auto p = lumox::test::start_process({box.desktop().string()}, box.env, true);
  std::string out;
  char buf[4096];
  bool signalled = false;
  for (;;) {
    ssize_t n = ::read(p.stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (!signalled && out.find(until) != std::string::npos) {
      ::kill(p.pid, SIGTERM);
      signalled = true;
    }
  }
  return Run{p.wait(), out};
}

std::string health() {
  return lumox::test::run_process({"curl", "-s", "--max-time", "5", "http://127.0.0.1:47821/health"},
                                  {{"PATH", "/usr/bin:/bin"}})
      .out;
}

}  // namespace

TEST(DaemonSupervision, RelaysTheOutputOfAFakeDaemonLineByLineAndThenItsEnd) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;  // in order; the exit line last
  } cases[] = {
      {"printf 'a\\r\\n'\nexit 0\n",
       {" INFO lumox_desktop_lib: lumoxd: a\n", "ERROR lumox_desktop_lib: lumoxd exited: Some(0)\n"}},
      {"echo oops >&2\nexit 1\n",
       {" WARN lumox_desktop_lib: lumoxd: oops\n", "ERROR lumox_desktop_lib: lumoxd exited: Some(1)\n"}},
      {"echo last words\nkill -9 $$\n",
       {" INFO lumox_desktop_lib: lumoxd: last words\n", "ERROR lumox_desktop_lib: lumoxd exited: None\n"}},
      {"printf '   \\n'\nprintf 'x\\377y \\t\\n'\nprintf 'no newline'\nexit 3\n",
       {" INFO lumox_desktop_lib: lumoxd: \n", " INFO lumox_desktop_lib: lumoxd: x\xEF\xBF\xBDy\n",
        " INFO lumox_desktop_lib: lumoxd: no newline\n", "ERROR lumox_desktop_lib: lumoxd exited: Some(3)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    DesktopSandbox box;
    box.env["NO_COLOR"] = "1";
    box.add_fake_daemon(c.script);
    auto run = run_desktop_until(box, "lumoxd exited: ");
    EXPECT_EQ(run.status, 0);
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      auto found = run.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.out;
      at = found + line.size();
    }
  }
}

// The daemon's end is its process ending: a program it started that keeps its standard output
// (and so the pipe) open does not hide it. What the daemon wrote before it ended is still logged.
TEST(DaemonSupervision, TheDaemonsEndIsNoticedWhileAProgramItStartedStillHoldsItsOutput) {
  DesktopSandbox box;
  box.env["NO_COLOR"] = "1";
  auto pid_file = box.root() / "grandchild.pid";
  box.add_fake_daemon("sleep 1000 &\necho $! > '" + pid_file.string() + "'\necho leaving\nexit 4\n");
  auto p = lumox::test::start_process({box.desktop().string()}, box.env, true);
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.find("lumoxd exited: ") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pfd{p.stdout_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    ssize_t n = ::read(p.stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(p.pid, SIGTERM);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  p.wait();
  auto leaving = out.find(" INFO lumox_desktop_lib: lumoxd: leaving\n");
  auto exited = out.find("ERROR lumox_desktop_lib: lumoxd exited: Some(4)\n");
  ASSERT_NE(exited, std::string::npos) << out;
  ASSERT_NE(leaving, std::string::npos) << out;
  EXPECT_LT(leaving, exited);
  EXPECT_GT(grandchild, 0);
}

TEST(DaemonSupervision, AMissingDaemonIsLoggedAndTheWindowStillWorks) {
  DesktopSandbox box;
  box.env["NO_COLOR"] = "1";
  lumox::test::WebDriverSession s(box);
  EXPECT_EQ(s.invoke("plugin:app|name")["value"], "Lumox");
  ASSERT_TRUE(box.wait_stdout("failed to spawn lumoxd sidecar: "));
  EXPECT_NE(box.read_stdout().find(
                "ERROR lumox_desktop_lib: failed to spawn lumoxd sidecar: No such file or directory (os error 2)\n"),
            std::string::npos);
}

TEST(DaemonSupervision, TheDaemonWeStartedIsKilledWhenTheDesktopExits) {
  DesktopSandbox box;
  auto pid_file = box.root() / "daemon.pid";
  // The pid goes to its file before the line the desktop waits for, which may end the run at once.
  box.add_fake_daemon("echo $$ > '" + pid_file.string() + "'\necho started\nexec sleep 1000\n");
  auto run = run_desktop_until(box, "lumoxd: started");
  EXPECT_EQ(run.status, 0);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "daemon " << pid << " still runs";
}

TEST(DaemonSupervision, StartsTheRealDaemonBesideItAndKillsItAtExit) {
  DesktopSandbox box;
  box.add_real_daemon();
  auto p = lumox::test::start_process({box.desktop().string()}, box.env, false);
  ASSERT_TRUE(eventually([] { return health() == "ok"; }));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(eventually([] { return !lumox::test::port_answers(kDaemonPort); }));
}

// A desktop killed with SIGKILL runs no exit sequence, yet the daemon it started still ends: the
// system hands it SIGTERM when the desktop is gone. Otherwise the next desktop would find it and
// take it for a daemon started by hand.
TEST(DaemonSupervision, TheDaemonWeStartedEndsWhenTheDesktopIsKilled) {
  DesktopSandbox box;
  box.add_real_daemon();
  auto p = lumox::test::start_process({box.desktop().string()}, box.env, false);
  ASSERT_TRUE(eventually([] { return health() == "ok"; }));
  ::kill(p.pid, SIGKILL);
  p.wait();
  EXPECT_TRUE(eventually([] { return !lumox::test::port_answers(kDaemonPort); })) << "the daemon outlived the desktop";
}

TEST(DaemonSupervision, ADaemonAlreadyRunningIsUsedAndLeftRunning) {
  DesktopSandbox box;
  auto daemon = lumox::test::start_process({LUMOXD_BINARY}, box.env, false);
  ASSERT_TRUE(eventually([] { return health() == "ok"; }));

  auto marker = box.root() / "started";
  box.add_fake_daemon("touch '" + marker.string() + "'\necho should not run\n");
  box.env["LUMOX_LOG"] = "lumox_desktop_lib=debug";
  auto run = run_desktop_until(box, "window main opened");
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(run.out.find("lumoxd"), std::string::npos) << run.out;
  EXPECT_EQ(health(), "ok");
  daemon.kill_group(SIGKILL);
  daemon.wait();
}

TEST(DaemonSupervision, AnythingAcceptingOnTheProbePortMeansNoDaemonIsStarted) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDaemonPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  DesktopSandbox box;
  auto marker = box.root() / "started";
  box.add_fake_daemon("touch '" + marker.string() + "'\n");
  box.env["LUMOX_LOG"] = "lumox_desktop_lib=debug";
  auto run = run_desktop_until(box, "window main opened");
  ::close(fd);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(run.out.find("lumoxd"), std::string::npos) << run.out;
}
