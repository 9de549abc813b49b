// The desktop's own log lines, from the real program: target, level filter and colour.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>

#include "support/desktop_harness.hpp"

using lumox::test::DesktopSandbox;

namespace {

// Runs the desktop until its setup hook has run (no lumoxd sits beside it, so it logs the failed
// start), then ends it with SIGTERM; gives its standard output.
std::string run_until_setup(DesktopSandbox& box) {
  auto p = lumox::test::start_process({box.desktop().string()}, box.env, true);
  std::string out;
  char buf[4096];
  while (out.find("exit requested by signal") == std::string::npos) {
    ssize_t n = ::read(p.stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("failed to spawn lumoxd sidecar") != std::string::npos) ::kill(p.pid, SIGTERM);
  }
  for (ssize_t n; (n = ::read(p.stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(p.wait(), 0);
  return out;
}

}  // namespace

TEST(DesktopLogging, LinesCarryTheTargetTheFilterDecidesAndNoColorTurnsColourOff) {
  struct Case {
    const char* log;       // LUMOX_LOG, nullptr: unset
    const char* no_color;  // NO_COLOR, nullptr: unset
    bool colour;
    bool debug_lines;
  } cases[] = {
      {nullptr, nullptr, true, false},
      {nullptr, "", true, false},
      {nullptr, "1", false, false},
      {"lumox_desktop_lib=debug", "1", false, true},
      // One malformed directive: the whole value is dropped and "info" holds, silently.
      {"lumox_desktop_lib=debug,lumox_desktop_lib=loud", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LUMOX_LOG=") + (c.log ? c.log : "(unset)") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    DesktopSandbox box;
    if (c.log) box.env["LUMOX_LOG"] = c.log;
    if (c.no_color) box.env["NO_COLOR"] = c.no_color;
    auto out = run_until_setup(box);
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
    EXPECT_EQ(out.find("DEBUG") != std::string::npos, c.debug_lines) << out;
    EXPECT_EQ(out.find("unable to parse"), std::string::npos);
    std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_search(
        plain,
        std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z ERROR lumox_desktop_lib: failed to spawn "
                   "lumoxd sidecar: No such file or directory \\(os error 2\\)\n")))
        << plain;
    EXPECT_TRUE(std::regex_search(plain, std::regex("Z  INFO lumox_desktop_lib: exit requested by signal\n"))) << plain;
  }
}
