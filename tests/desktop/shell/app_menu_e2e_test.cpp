// The default application menu of the real window under Xvfb: real key presses through the X
// server (xdotool's XTest input), the menu model as the desktop reads it on the session bus, and
// the page's menu plug-in commands, which no plug-in serves.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/process.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::eventually;
using lumox::test::process_gone;
using lumox::test::WebDriverSession;
using nlohmann::json;

namespace {

// Runs a tool of the desktop session with the sandbox's display and bus, never for more than 30 s.
lumox::test::RunResult tool(const DesktopSandbox& box, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"timeout", "30"});
  return lumox::test::run_process(argv, box.env);
}

// Gives the desktop's window the keyboard focus and presses `keys` there, as a user would.
void press(const DesktopSandbox& box, const std::string& keys) {
  auto pid = box.desktop_pid();
  ASSERT_TRUE(pid);
  auto found = tool(box, {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(*pid)});
  ASSERT_EQ(found.status, 0) << "no window of the desktop";
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_EQ(tool(box, {"xdotool", "windowfocus", "--sync", window}).status, 0);
  ASSERT_EQ(tool(box, {"xdotool", "key", "--clearmodifiers", keys}).status, 0);
}

// The page counts the keys it is given, and takes Ctrl+Q itself while `window.keepQuit` is set.
constexpr const char* kKeyCounter = R"JS(
  window.keys = [];
  window.keepQuit = true;
  window.addEventListener('keydown', (e) => {
    if (e.key.length === 1) window.keys.push((e.ctrlKey ? 'ctrl+' : '') + e.key);
    if (window.keepQuit && e.ctrlKey && e.key === 'q') e.preventDefault();
  });
  return true;
)JS";

}  // namespace

TEST(DesktopAppMenu, CtrlQEndsTheProgramAndTheDaemonItStartedUnlessThePageTakesTheKey) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  auto pid_file = box.root() / "daemon.pid";
  box.add_fake_daemon("echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
  WebDriverSession s(box);
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }));
  pid_t daemon = 0;
  std::ifstream(pid_file) >> daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(s.execute(kKeyCounter), true);

  // A page that uses Ctrl+Q keeps it: the program goes on. The key after it shows that the window
  // has dealt with Ctrl+Q (the web view hands keys to the page one at a time, in order).
  press(box, "ctrl+q");
  press(box, "x");
  ASSERT_EQ(s.wait_until("return window.keys.includes('x') && window.keys"), (json{"ctrl+q", "x"}));
  EXPECT_EQ(s.invoke("plugin:app|name")["value"], "Lumox");
  EXPECT_FALSE(box.wait_status(std::chrono::seconds(0)));

  // A key the page leaves alone reaches the menu: the normal exit sequence runs.
  ASSERT_EQ(s.execute("window.keepQuit = false; return true"), true);
  press(box, "ctrl+q");
  EXPECT_EQ(box.wait_status(), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon); })) << "daemon " << daemon << " still runs";
}

TEST(DesktopAppMenu, TheDesktopReadsTheMenuAndItsActionsOnTheSessionBus) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  // The menu model: the application's, Edit and Window menus, and their entries.
  auto menus =
      tool(box, {"gdbus", "call", "--session", "--dest", "app.lumox.desktop", "--object-path",
                 "/app/lumox/desktop/menus/menubar", "--method", "org.gtk.Menus.Start", "[0,1,2,3,4,5,6,7,8]"});
  ASSERT_EQ(menus.status, 0) << menus.out;
  for (const char* label : {"'Lumox'", "'Edit'", "'Window'", "'Quit'", "'Undo'", "'Redo'", "'Cut'", "'Copy'", "'Paste'",
                            "'Select All'", "'Minimise'", "'Maximise'", "'Full Screen'", "'Close'"})
    EXPECT_NE(menus.out.find(label), std::string::npos) << label << " missing in " << menus.out;
  auto actions = tool(box, {"gdbus", "call", "--session", "--dest", "app.lumox.desktop", "--object-path",
                            "/app/lumox/desktop", "--method", "org.gtk.Actions.List"});
  ASSERT_EQ(actions.status, 0) << actions.out;
  EXPECT_NE(actions.out.find("'quit'"), std::string::npos) << actions.out;

  // The page's own menu commands are granted but no plug-in serves them.
  for (const char* cmd : {"plugin:menu|new", "plugin:menu|create_default", "plugin:menu|set_as_app_menu"})
    EXPECT_EQ(s.invoke(cmd), (json{{"ok", false}, {"error", "plugin menu not found"}})) << cmd;
  EXPECT_EQ(s.invoke("plugin:tray|new"), (json{{"ok", false}, {"error", "plugin tray not found"}}));

  // Quit from the desktop's menu runs the exit sequence too.
  auto quit = tool(box, {"gdbus", "call", "--session", "--dest", "app.lumox.desktop", "--object-path",
                         "/app/lumox/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
  ASSERT_EQ(quit.status, 0) << quit.out;
  EXPECT_EQ(box.wait_status(), 0);
}
