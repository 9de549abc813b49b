// The access check and the opener's scope as the page meets them through the real bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_harness.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

// Each case calls a command through the bridge and compares the whole reply. Refusals come in two
// wordings: "not allowed by ACL" when the command itself is not granted, and "Not allowed to open
// url/path" when the command is granted but its argument falls outside the opener's scope. The
// last two cases are inside the scope and answer ok with a null value.
TEST(DesktopPermissions, ThePageGetsTheAclRefusalsAndTheOpenerScope) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  // One bridge call: the command name, its arguments and the exact JSON reply expected, so a reply
  // with an extra or different key fails.
  struct Case {
    const char* cmd;
    json args;
    json expected;
  } cases[] = {
      {"plugin:window|set_title",
       {{"title", "x"}},
       {{"ok", false}, {"error", "Command plugin:window|set_title not allowed by ACL"}}},
      {"plugin:shell|execute",
       json::object(),
       {{"ok", false}, {"error", "Command plugin:shell|execute not allowed by ACL"}}},
      {"plugin:opener|open_path",
       {{"path", "/"}},
       {{"ok", false}, {"error", "Command plugin:opener|open_path not allowed by ACL"}}},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}},
      {"plugin:opener|open_url",
       {{"url", "javascript:alert(1)"}},
       {{"ok", false}, {"error", "Not allowed to open url javascript:alert(1)"}}},
      {"plugin:shell|open", {{"path", "mailto:a"}}, {{"ok", false}, {"error", "Not allowed to open path mailto:a"}}},
      {"plugin:opener|open_url", {{"url", "https://example.com/x"}}, {{"ok", true}, {"value", nullptr}}},
      {"plugin:shell|open", {{"path", "mailto:ab"}}, {{"ok", true}, {"value", nullptr}}},
  };
  // On a mismatch the command and its arguments are printed, since the same command appears in
  // several cases.
  for (const auto& c : cases) EXPECT_EQ(s.invoke(c.cmd, c.args), c.expected) << c.cmd << " " << c.args;
  ASSERT_TRUE(box.wait_opened(2));
  // Each opener runs on its own, so the two may finish in either order.
  auto opened = box.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x", "mailto:ab"}));
}

// Commands that are granted but have no handler answer with one of two errors. "plugin X not
// found" is given when the whole plug-in is absent. "Command plugin:X|Y not found" is given when
// the plug-in exists but lacks that command.
TEST(DesktopPermissions, GrantedCommandsThatNothingServesAnswerNotFound) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  // Plug-ins the program does not register: the bridge answers for the plug-in.
  const std::vector<std::pair<std::string, std::vector<std::string>>> missing_plugins{
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
  };
  // Commands that a registered plug-in lacks: the bridge answers for the command.
  const std::vector<std::string> missing_commands{
      "plugin:app|bundle_type",           "plugin:app|register_listener",  "plugin:app|remove_listener",
      "plugin:app|shell_version",         "plugin:event|emit_to",          "plugin:opener|reveal_item_in_dir",
      "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows",    "plugin:window|inner_position",  "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",   "plugin:window|is_closable",     "plugin:window|is_decorated",
      "plugin:window|is_enabled",         "plugin:window|is_focused",      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",     "plugin:window|is_maximized",    "plugin:window|is_minimizable",
      "plugin:window|is_minimized",       "plugin:window|is_visible",      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",     "plugin:window|primary_monitor", "plugin:window|theme"};
  // The total starts with the 27 single commands, and each absent plug-in adds its list: 5 + 22 +
  // 8 + 11 + 4 = 50, which makes 77.
  std::size_t count = missing_commands.size();
  for (const auto& [plugin, commands] : missing_plugins) {
    count += commands.size();
    // Each name is built as "plugin:<plugin>|<command>" and called with no arguments. The expected
    // error names only the plug-in, not the command.
    for (const auto& c : commands)
      EXPECT_EQ(s.invoke("plugin:" + plugin + "|" + c),
                (json{{"ok", false}, {"error", "plugin " + plugin + " not found"}}))
          << plugin << "|" << c;
  }
  // Here the error repeats the full command name exactly as it was sent.
  for (const auto& c : missing_commands)
    EXPECT_EQ(s.invoke(c), (json{{"ok", false}, {"error", "Command " + c + " not found"}})) << c;
  // The number the README gives.
  EXPECT_EQ(count, 77u);
}
