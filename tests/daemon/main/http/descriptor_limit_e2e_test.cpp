// lumoxd under a small limit on open descriptors, as a black box: it raises what it may, says
// when that is still too little, and a flood of port probes past the limit leaves it serving.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"  // free_port
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// lumoxd started through a shell that first sets the soft and hard limits on open descriptors.
std::unique_ptr<lumox::test::Subprocess> start_limited(int soft, int hard, int port,
                                                       const lumox::test::TempHome& home) {
  // The soft limit first: a hard limit below the soft one in force would be refused.
  const std::string script =
      "ulimit -Sn " + std::to_string(soft) + " && ulimit -Hn " + std::to_string(hard) + " && exec \"$0\"";
  return std::make_unique<lumox::test::Subprocess>(
      std::vector<std::string>{"/bin/sh", "-c", script, LUMOXD_BINARY},
      std::map<std::string, std::string>{{"LUMOXD_PORT", std::to_string(port)},
                                         {"HOME", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"NO_COLOR", "1"}});
}

// Connections the kernel has completed on the loopback listener at `port` that the daemon has not
// accepted yet (for a listening socket, /proc/net/tcp's receive queue is its accept queue), or -1
// when the listener is not found. Probes closed before the daemon took them still wait there.
int accept_queue(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return static_cast<int>(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return -1;
}

int connect_to(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!nonblocking) {
    // A daemon that no longer accepts leaves a connect or a read waiting: bound both.
    timeval t{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET /health that gives up after about a second at each step.
bool health_answers(int port) {
  int fd = connect_to(port, false);
  if (fd < 0) return false;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= 2 && got.substr(got.size() - 2) == "ok";
}

// Polls /health until it answers or `limit` has passed; gives the time it took.
std::optional<Clock::duration> health_within(int port, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (health_answers(port)) return Clock::now() - start;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The "Max open files" line of /proc/<pid>/limits: soft and hard.
std::string open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

// The probes below need more descriptors than a test process may start with.
void allow_descriptors(rlim_t wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < wanted) {
    lim.rlim_cur = std::min(wanted, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

TEST(DaemonDescriptorLimit, RaisesTheSoftLimitToTheHardOneAndWarnsWhenThatIsTooFewForAThousandStreams) {
  struct Case {
    int soft, hard;
    const char* limits;
    bool warned;
  };
  const Case cases[] = {{256, 4096, "4096 4096", false}, {128, 128, "128 128", true}, {1024, 2000, "2000 2000", true}};
  rlimit ours{};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
    // Only a privileged process may raise a hard limit above its own.
    if (static_cast<rlim_t>(c.hard) > ours.rlim_max) continue;
    lumox::test::TempHome home;
    const int port = lumox::test::free_port();
    auto d = start_limited(c.soft, c.hard, port, home);
    ASSERT_TRUE(lumox::test::wait_until_healthy(*d, port)) << d->stderr_text();
    EXPECT_EQ(open_files_limits(d->pid()), c.limits);
    const std::string out = d->stdout_text();
    EXPECT_NE(out.find("lumoxd listening"), std::string::npos) << out;
    const std::string warning =
        " WARN lumoxd: the open-file limit is below what 1,000 reply streams need limit=" + std::to_string(c.hard) +
        " needed=2064\n";
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
  }
}

// The desktop's start-up probe connects and closes without a byte. Under a limit of 128, four
// hundred of them (fifty at a time) must leave the daemon with every descriptor given back and
// answering. Probes kept open until the daemon runs out altogether are not made here: the
// sanitizers' runtime itself needs descriptors for its checks and reports false faults then.
TEST(DaemonDescriptorLimit, AnswersSoonAfterFourHundredProbesUnderALimitOf128) {
  constexpr int kProbes = 400;
  constexpr int kAtOnce = 50;
  allow_descriptors(kAtOnce + 256);
  lumox::test::TempHome home;
  const int port = lumox::test::free_port();
  auto d = start_limited(128, 128, port, home);
  ASSERT_TRUE(lumox::test::wait_until_healthy(*d, port)) << d->stderr_text();
  // Every I/O context makes its reactor's descriptors on its first connection.
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()) + 2; ++i) {
    ASSERT_TRUE(health_answers(port));
  }
  const int baseline = lumox::test::open_descriptors(d->pid());
  ASSERT_GE(accept_queue(port), 0) << "the daemon's listener is not in /proc/net/tcp";

  for (int sent = 0; sent < kProbes; sent += kAtOnce) {
    std::vector<int> probes;
    for (int i = 0; i < kAtOnce; ++i) {
      int fd = connect_to(port, true);
      if (fd >= 0) probes.push_back(fd);
    }
    // Each probe closes once its connection is made (or after a while when it is not).
    const auto until = Clock::now() + 2s;
    std::vector<pollfd> waiting;
    for (int fd : probes) waiting.push_back(pollfd{fd, POLLOUT, 0});
    while (!waiting.empty() && Clock::now() < until) {
      ::poll(waiting.data(), waiting.size(), 50);
      for (std::size_t i = waiting.size(); i-- > 0;) {
        if (waiting[i].revents) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (int fd : probes) ::close(fd);
    // The next fifty once the daemon has taken these from the listen queue and let them go (a daemon
    // that keeps them never does). Without the queue check a busy daemon that has not yet accepted a
    // batch looks as if it had released it, and the batches pile up past the limit.
    const auto released = Clock::now() + 5s;
    while ((accept_queue(port) > 0 || lumox::test::open_descriptors(d->pid()) > baseline) && Clock::now() < released) {
      std::this_thread::sleep_for(10ms);
    }
  }

  auto took = health_within(port, 15s);
  ASSERT_TRUE(took) << "/health did not answer within 15 s of the probes closing\n" << d->stdout_text();
  EXPECT_LT(*took, 5s);
  EXPECT_EQ(d->stdout_text().find("accept error"), std::string::npos) << d->stdout_text();

  const auto end = Clock::now() + 20s;
  int now = lumox::test::open_descriptors(d->pid());
  while (now > baseline && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    now = lumox::test::open_descriptors(d->pid());
  }
  EXPECT_LE(now, baseline);
}

}  // namespace
