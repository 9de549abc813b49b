// lumoxd as a black box: what it writes, how it exits, and which port it serves.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "support/daemon_process.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

using lumox::test::start_lumoxd;
using lumox::test::wait_until_healthy;

// Builds the smallest environment each daemon gets: its port, a throwaway HOME and a fixed PATH.
// Tests add NO_COLOR or LUMOX_LOG on top of it only when a case needs them.
std::map<std::string, std::string> base_env(int port, const lumox::test::TempHome& home) {
  return {{"LUMOXD_PORT", std::to_string(port)}, {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
}

TEST(DaemonStartup, LogsTheListeningLineInThePlainFormatWhenNoColorIsSet) {
  lumox::test::TempHome home;
  int port = lumox::test::free_port();
  auto env = base_env(port, home);
  env["NO_COLOR"] = "1";
  auto d = start_lumoxd(env);
  ASSERT_TRUE(wait_until_healthy(*d, port)) << d->stderr_text();
  std::string out = d->stdout_text();
  // Only the first stdout line is checked. If there is no newline, find returns npos and substr
  // then takes the whole output.
  std::string first = out.substr(0, out.find('\n'));
  // The expected line is a UTC timestamp with six fractional digits, two spaces, the level, the
  // target, and the message with addr=. The match must end exactly at the port number.
  std::regex line(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO lumoxd: lumoxd listening addr=127\.0\.0\.1:)" +
      std::to_string(port) + "$");
  EXPECT_TRUE(std::regex_match(first, line)) << first;
}

TEST(DaemonStartup, ColoursTheLineUnlessNoColorIsNonEmptyEvenWhenStdoutIsAFile) {
  // nullptr stands for leaving NO_COLOR unset. The empty string sets it but still does not ask for
  // plain output, so both runs must contain a colour escape.
  for (const char* no_color : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(no_color ? "NO_COLOR empty" : "NO_COLOR unset");
    lumox::test::TempHome home;
    int port = lumox::test::free_port();
    auto env = base_env(port, home);
    if (no_color) env["NO_COLOR"] = no_color;
    auto d = start_lumoxd(env);
    ASSERT_TRUE(wait_until_healthy(*d, port));
    std::string out = d->stdout_text();
    // ESC followed by '[' starts an ANSI colour sequence. Finding it in the captured output shows
    // the daemon colours even when stdout is not a terminal.
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
    EXPECT_NE(out.find("lumoxd listening"), std::string::npos);
  }
}

TEST(DaemonStartup, FollowsTheLogFilterVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool logged;
  };
  // Each case pairs a LUMOX_LOG value with whether the info-level listening line appears. Unset,
  // plain info or debug, a later lumoxd=info, a bare target, an empty target, and a bogus level
  // for lumoxd all keep the line. Empty, separators only, warn, and lumoxd=warn silence it.
  const Case cases[] = {{nullptr, true},        {"", false},
                        {",,", false},          {"warn", false},
                        {"info", true},         {"info,lumoxd=bogus", true},
                        {"lumoxd=warn", false}, {"off,lumoxd=info", true},
                        {"debug", true},        {"=info", true},
                        {"error,lumoxd", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("LUMOX_LOG='") + c.value + "'" : "LUMOX_LOG unset");
    lumox::test::TempHome home;
    int port = lumox::test::free_port();
    auto env = base_env(port, home);
    env["NO_COLOR"] = "1";
    if (c.value) env["LUMOX_LOG"] = c.value;
    auto d = start_lumoxd(env);
    ASSERT_TRUE(wait_until_healthy(*d, port));
    std::string out = d->stdout_text();
    if (c.logged) {
      EXPECT_NE(out.find("lumoxd listening"), std::string::npos) << out;
    } else {
      // When the line is filtered out, stdout must stay completely empty, even though the daemon
      // still became healthy.
      EXPECT_EQ(out, "");
    }
  }
}

TEST(DaemonStartup, ServesTwoRequestsOnOneKeptAliveConnection) {
  lumox::test::TempHome home;
  int port = lumox::test::free_port();
  auto d = start_lumoxd(base_env(port, home));
  ASSERT_TRUE(wait_until_healthy(*d, port));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // curl fetches the URL twice in one run and, after each body, prints how many new connections it
  // opened. "ok1 ok0 " therefore shows the body "ok" twice, with the second request reusing the
  // first connection.
  auto r = lumox::test::run_program({"curl", "-s", url, url, "-w", "%{num_connects} "});
  EXPECT_EQ(r.out, "ok1 ok0 ");
}

TEST(DaemonStartup, ASecondDaemonOnTheSamePortReportsTheBindFailureAndLogsNothing) {
  lumox::test::TempHome home;
  int port = lumox::test::free_port();
  auto first = start_lumoxd(base_env(port, home));
  ASSERT_TRUE(wait_until_healthy(*first, port));
  auto second = start_lumoxd(base_env(port, home));
  // The second daemon cannot bind the port, so it exits with status 1. It writes exactly one error
  // line to stderr, where 98 is the Linux errno for an address in use.
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->stderr_text(), "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(second->stdout_text(), "");
}

TEST(DaemonStartup, StartsWithoutHomeAndWithAnUnwritableHome) {
  int port = lumox::test::free_port();
  // This daemon has no HOME at all. The next one gets a HOME path that does not exist and no PATH,
  // and both must still become healthy.
  auto no_home = start_lumoxd({{"LUMOXD_PORT", std::to_string(port)}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_TRUE(wait_until_healthy(*no_home, port));
  no_home->stop();

  port = lumox::test::free_port();
  auto missing = start_lumoxd({{"LUMOXD_PORT", std::to_string(port)}, {"HOME", "/nonexistent/lumox-home"}});
  EXPECT_TRUE(wait_until_healthy(*missing, port));
}

TEST(DaemonStartup, AcceptsAPlusSignAndLeadingZerosInThePort) {
  for (const char* form : {"+", "00"}) {
    SCOPED_TRACE(form);
    lumox::test::TempHome home;
    int port = lumox::test::free_port();
    auto env = base_env(port, home);
    // The variable becomes, for example, "+" or "00" followed by the port digits. The daemon must
    // still listen on that port and log it in plain decimal.
    env["LUMOXD_PORT"] = form + std::to_string(port);
    env["NO_COLOR"] = "1";
    auto d = start_lumoxd(env);
    ASSERT_TRUE(wait_until_healthy(*d, port));
    EXPECT_NE(d->stdout_text().find("addr=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  }
}

TEST(DaemonStartup, PortZeroListensOnASystemChosenPortAndLogsZero) {
  lumox::test::TempHome home;
  auto env = base_env(0, home);
  env["NO_COLOR"] = "1";
  auto d = start_lumoxd(env);
  std::optional<int> port;
  // Polls until the daemon reports the port it actually bound, or until it exits. With port 0 the
  // system chooses the port, so free_port cannot supply it.
  while (!(port = d->listening_port()) && !d->exited()) {
  }
  ASSERT_TRUE(port.has_value()) << d->stderr_text();
  EXPECT_NE(*port, 0);
  ASSERT_TRUE(wait_until_healthy(*d, *port));
  // The log line repeats the configured address, so it shows port 0 rather than the port the
  // system chose.
  EXPECT_NE(d->stdout_text().find("addr=127.0.0.1:0\n"), std::string::npos) << d->stdout_text();
}

TEST(DaemonStartup, AConnectionClosedWithoutARequestLeavesNoLineAndServingGoesOn) {
  lumox::test::TempHome home;
  int port = lumox::test::free_port();
  auto env = base_env(port, home);
  env["NO_COLOR"] = "1";
  auto d = start_lumoxd(env);
  ASSERT_TRUE(wait_until_healthy(*d, port));
  // Snapshot of stdout after startup. Connections that carry no valid request must not add
  // anything to it.
  const std::string before = d->stdout_text();
  { lumox::test::RawConnection idle(port); }
  {
    // A connection that sends bytes which are not HTTP must be closed by the daemon itself.
    lumox::test::RawConnection garbage(port);
    garbage.send("\x01\x02 not http\r\n\r\n");
    EXPECT_TRUE(garbage.closed_by_peer());
  }
  // A normal request afterwards must still be answered with "ok", which shows that the bad
  // connections did not stop serving.
  auto r = lumox::test::raw_request(port, lumox::test::get_request("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(d->stdout_text(), before);
}

}  // namespace
