// Terminal tabs opened and closed in the signed-in window leave nothing behind: no widget in the
// page, no listener, callback or stream count in the page's bridge, and no socket, terminal or
// ring in the window's process or in its web process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/desktop_harness.hpp"
#include "support/fake_desktop_daemon.hpp"
#include "support/resource_counts.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

// Twenty tabs, one after another: each opened from the new-tab menu as the user would, its program
// prints 200 KB (more than one batch of the bridge's counts) ending in a mark, and the tab is closed with
// its close button once the mark shows.
TEST(TerminalTabs, TwentyOpenedAndClosedLeaveNoWidgetListenerOrStreamStateBehind) {
  REQUIRE_DISPLAY();
  lumox::test::FakeDesktopDaemon daemon;
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  {
    // The text and its mark in one file, which the program writes at once: its last piece reaches
    // the page as large as the ring lets it, which the bridge counts as one batch.
    std::ofstream text(box.root() / "output.txt");
    for (int i = 0; i < 2000; ++i) text << std::string(99, 'x') << "\n";
    text << "output done\n";
    std::ofstream script(box.root() / "bin" / "claude");
    script << "#!/bin/sh\nstty -opost\ncat '" << (box.root() / "output.txt").string()
           << "'\nwhile :; do sleep 1; done\n";
  }
  fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  lumox::test::SignedInDesktop desktop(box, {{"id", "user_ada"}, {"first_name", "Ada"}, {"email", "ada@example.com"}});
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  const auto window = box.desktop_pid();
  ASSERT_TRUE(window);
  const auto web = lumox::test::web_process_of(*window);
  ASSERT_TRUE(web);
  const std::string state =
      "return window.__LUMOX_IPC__.state ? window.__LUMOX_IPC__.state() : 'no state in this build'";
  const json bridge_before = s.execute(state);
  ASSERT_TRUE(bridge_before.is_object()) << bridge_before;
  const std::size_t window_before = lumox::test::sockets_and_terminals(*window);
  const std::size_t web_before = lumox::test::sockets_and_terminals(*web);

  const json done = s.execute_async(R"JS(
    const until = (test, what) => new Promise((resolve, reject) => {
      const start = Date.now();
      const tick = () => {
        const v = test();
        if (v) resolve(v);
        else if (Date.now() - start > 30000) reject(new Error('timed out: ' + what));
        else setTimeout(tick, 10);
      };
      tick();
    });
    const option = (text) => Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).find((b) => b.textContent.includes(text));
    (async () => {
      for (let i = 0; i < 20; i++) {
        document.querySelector('.tab-add').click();
        await until(() => document.querySelector('.tab-dropdown'), 'menu');
        document.querySelector('.tab-dropdown .tab-back')?.click();
        (await until(() => option('Shell'), 'pick')).click();
        (await until(() => option('Claude Code shell'), 'agents')).click();
        await until(() => (document.querySelector('.shell-view .xterm-rows')?.textContent ?? '').includes('output done'), 'output ' + i);
        document.querySelector('.tab-strip .tab-close').click();
        await until(() => !document.querySelector('.tab-strip .tab'), 'close ' + i);
      }
      return true;
    })().then(done, (e) => done(String(e)));
  )JS");
  ASSERT_EQ(done, true) << done;

  EXPECT_EQ(s.execute("return document.querySelectorAll('.xterm, .shell-view').length"), 0);
  // What the page's bridge holds comes back once the last counts are told (after the current task).
  const json bridge_after =
      s.wait_until("const before = " + bridge_before.dump() + "; const now = window.__LUMOX_IPC__.state();" +
                   " return Object.keys(before).every((k) => before[k] === now[k]) ? now : null");
  EXPECT_EQ(bridge_after, bridge_before) << s.execute(state);
  // A stream whose last text comes as one piece of more than a batch leaves no count either: the
  // bridge is handed such a piece directly, as the page's stream reader would hand it.
  const json big = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const unlisten = await ipc.listen('shell-data:big', () => new Promise((r) => setTimeout(r, 10)));
      ipc.deliverStream('shell-data:big', 'x'.repeat(100000));
      await new Promise((r) => setTimeout(r, 100));
      await unlisten().catch(() => {});
      await new Promise((r) => setTimeout(r, 100));
      return ipc.state();
    })().then(done, (e) => done(String(e)));
  )JS");
  EXPECT_EQ(big, bridge_before);
  EXPECT_EQ(lumox::test::settles_to(window_before, [&] { return lumox::test::sockets_and_terminals(*window); }),
            window_before);
  EXPECT_EQ(lumox::test::settles_to(web_before, [&] { return lumox::test::sockets_and_terminals(*web); }), web_before);
}

}  // namespace
