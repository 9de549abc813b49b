// The access check and the opener's scope as the page meets them through the real bridge.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/desktop_harness.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

TEST(DesktopPermissions, ThePageGetsTheAclRefusalsAndTheOpenerScope) {
  ASSERT_TRUE(lumox::test::have_display()) << "needs an X display (run under xvfb-run -a)";
  DesktopSandbox box;
  WebDriverSession s(box);
  struct Case {
    const char* cmd;
    json args;
    json expected;
  } cases[] = {
      {"plugin:window|set_title", {{"title", "x"}}, {{"ok", false}, {"error", "Command plugin:window|set_title not allowed by ACL"}}},
      {"plugin:shell|execute", json::object(), {{"ok", false}, {"error", "Command plugin:shell|execute not allowed by ACL"}}},
      {"plugin:opener|open_path", {{"path", "/"}}, {{"ok", false}, {"error", "Command plugin:opener|open_path not allowed by ACL"}}},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       {{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}},
       {{"ok", false}, {"error", "Not allowed to open url javascript:alert(1)"}}},
      {"plugin:shell|open", {{"path", "mailto:a"}}, {{"ok", false}, {"error", "Not allowed to open path mailto:a"}}},
      {"plugin:opener|open_url", {{"url", "https://example.com/x"}}, {{"ok", true}, {"value", nullptr}}},
      {"plugin:shell|open", {{"path", "mailto:ab"}}, {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.invoke(c.cmd, c.args), c.expected) << c.cmd << " " << c.args;
  ASSERT_TRUE(box.wait_opened(2));
  // Each opener runs on its own, so the two may finish in either order.
  auto opened = box.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x", "mailto:ab"}));
}
