// A terminal tab of the real window, as a user drives it, printing far more than its widget holds
// unparsed (it throws away what is written to it once 50 MB wait): every line reaches the screen,
// the marker after the last one shows, and a command typed afterwards is echoed below them. Each
// case runs with the page's stream reader beside the program and without it (text in scripts).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_desktop_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

struct Flood {
  const char* name;
  std::string command;                // typed into the tab's shell
  std::vector<std::string> end_rows;  // the screen rows of the flood's last output and the marker after it
};

struct FloodCase {
  Flood flood;
  bool page_streams;
};

// Typed as keys: a command line and Enter.
std::string line(const std::string& command) { return command + "\uE007"; }

// The rows of the tab's terminal as the screen shows them, right-trimmed.
json screen_rows(WebDriverSession& s) {
  return s.execute(R"JS(
    return [...document.querySelectorAll('.shell-view .xterm-rows > div')]
      .map((row) => row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, ''));
  )JS");
}

// Waits until the screen holds `rows` one after another (not necessarily adjacent), each row the
// text given exactly; the rows on the screen then, or null when `limit` passes first.
json wait_for_rows(WebDriverSession& s, const std::vector<std::string>& rows, std::chrono::seconds limit) {
  return s.wait_until("const want = " + json(rows).dump() + R"JS(;
    const rows = [...document.querySelectorAll('.shell-view .xterm-rows > div')]
      .map((row) => row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, ''));
    let at = 0;
    for (const row of rows) if (at < want.length && row === want[at]) at += 1;
    return at === want.length ? rows : null;
  )JS",
                      limit);
}

class TerminalFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(TerminalFlood, EveryLineReachesTheScreenAndATypedCommandEchoesBelowTheMarker) {
  REQUIRE_DISPLAY();
  const auto& [flood, page_streams] = GetParam();
  lumox::test::FakeDesktopDaemon daemon;
  DesktopSandbox box;
  if (!page_streams) box.remove_page_streams();
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  // The agent of the tab is a plain interactive shell with a short prompt.
  {
    std::ofstream script(box.root() / "bin" / "claude");
    script << "#!/bin/sh\nPS1='$ ' exec /bin/bash --norc --noprofile -i\n";
  }
  fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  lumox::test::SignedInDesktop desktop(box, {{"id", "user_ada"}, {"first_name", "Ada"}, {"email", "a@b.c"}});
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  s.click_css(".tab-add");
  s.click(s.command("POST", "/element", {{"using", "xpath"}, {"value", "//button[contains(., 'Shell')]"}})
              .begin()
              .value()
              .get<std::string>());
  s.click(s.command("POST", "/element", {{"using", "xpath"}, {"value", "//button[contains(., 'Claude Code shell')]"}})
              .begin()
              .value()
              .get<std::string>());
  ASSERT_FALSE(s.wait_until(R"JS(
    const rows = [...document.querySelectorAll('.shell-view .xterm-rows > div')].map((r) => r.textContent);
    return rows.some((r) => r.startsWith('$'));
  )JS")
                   .is_null())
      << "no prompt: " << screen_rows(s).dump();
  const std::string field = s.find_element(".shell-view textarea");

  s.type(field, line(flood.command));
  const json rows = wait_for_rows(s, flood.end_rows, std::chrono::seconds(600));
  ASSERT_FALSE(rows.is_null()) << "the flood's end never showed; the screen: " << screen_rows(s).dump();

  s.type(field, line("echo typed-after"));
  std::vector<std::string> below = flood.end_rows;
  below.insert(below.end(), {"$ echo typed-after", "typed-after"});
  const json after = wait_for_rows(s, below, std::chrono::seconds(60));
  EXPECT_FALSE(after.is_null()) << "the typed command's echo is not below the marker; the screen: "
                                << screen_rows(s).dump();
  s.end();
}

const Flood kLines{"lines", "seq 1 20000000; echo DONE", {"20000000", "DONE"}};
const Flood kRedraws{"redraws", "yes $'\\e[2J\\e[Hx' | head -c 80000000; echo DONE", {"xDONE"}};

INSTANTIATE_TEST_SUITE_P(Floods, TerminalFlood,
                         ::testing::Values(FloodCase{kLines, true}, FloodCase{kLines, false}, FloodCase{kRedraws, true},
                                           FloodCase{kRedraws, false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return std::string(info.param.flood.name) +
                                  (info.param.page_streams ? "_WithTheStreamReader" : "_InScripts");
                         });

}  // namespace
