/*
 * Tests the built-in command authority. It runs a table of command, window and origin checks
 * against the default grants, counts those grants per plug-in, and checks the opener's URL scope,
 * the shell open pattern and the glob matcher. Refusals are compared by exact message text, so
 * changing a message breaks these tests.
 */
#include "lib/permissions/authority.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/param_names.hpp"

namespace lumox::desktop::permissions {
namespace {

// One access check: the window label is also passed as the webview label, the origin defaults to
// the app's own page, and an empty refusal means the call must pass.
struct Case {
  Case(std::string cmd, std::string win = "main", Origin from = Origin::Local, std::string refused = "")
      : command(std::move(cmd)), window(std::move(win)), origin(from), refusal(std::move(refused)) {}
  std::string command;
  std::string window;
  Origin origin;
  std::string refusal;  // empty when the call passes
};

class AccessCheck : public ::testing::TestWithParam<Case> {};

TEST_P(AccessCheck, AllowsExactlyTheGrantedPluginCommandsForTheMainWindow) {
  const Case& c = GetParam();
  auto authority = CommandAuthority::built_in();
  auto r = authority.check(Request{c.command, c.window, c.window, c.origin});
  // The message after EXPECT_TRUE is built only when the expectation fails, so r.error() is never
  // read on a passing result.
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.ok()) << c.command << ": " << r.error().message;
  } else {
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().message, c.refusal);
  }
}

// Cases come in groups. First the commands the front end uses, then the channel command and the
// app's own commands, which pass for any window. Then refusals: ungranted commands, case-differing
// names, an ungranted plug-in, another window and a remote origin. Each refusal reads "Command
// <name> not allowed by ACL".
INSTANTIATE_TEST_SUITE_P(
    Table, AccessCheck,
    ::testing::Values(
        // What the front end calls.
        Case{"plugin:event|listen"}, Case{"plugin:event|unlisten"}, Case{"plugin:opener|open_url"},
        Case{"plugin:updater|check"}, Case{"plugin:updater|download_and_install"}, Case{"plugin:resources|close"},
        Case{"plugin:process|restart"}, Case{"plugin:shell|open"}, Case{"plugin:window|title"},
        Case{"plugin:app|version"}, Case{"plugin:deep-link|get_current"}, Case{"plugin:path|join"},
        Case{"plugin:menu|new"}, Case{"plugin:menu|set_as_help_menu_for_nsapp"}, Case{"plugin:tray|new"},
        Case{"plugin:tray|set_show_menu_on_left_click"},
        // The bridge's own channel command is always allowed.
        Case{std::string(kChannelFetchCommand), "other"},
        // Own commands pass for any window, without any permission.
        Case{"list_projects", "other"}, Case{"shell_spawn"}, Case{"no_such_command", "other"},
        // Refused: commands outside the default sets.
        Case{"plugin:window|close", "main", Origin::Local, "Command plugin:window|close not allowed by ACL"},
        Case{"plugin:window|set_title", "main", Origin::Local, "Command plugin:window|set_title not allowed by ACL"},
        Case{"plugin:window|create", "main", Origin::Local, "Command plugin:window|create not allowed by ACL"},
        Case{"plugin:shell|execute", "main", Origin::Local, "Command plugin:shell|execute not allowed by ACL"},
        Case{"plugin:shell|spawn", "main", Origin::Local, "Command plugin:shell|spawn not allowed by ACL"},
        Case{"plugin:shell|kill", "main", Origin::Local, "Command plugin:shell|kill not allowed by ACL"},
        Case{"plugin:opener|open_path", "main", Origin::Local, "Command plugin:opener|open_path not allowed by ACL"},
        Case{"plugin:deep-link|register", "main", Origin::Local,
             "Command plugin:deep-link|register not allowed by ACL"},
        // Names are compared exactly.
        Case{"plugin:Updater|check", "main", Origin::Local, "Command plugin:Updater|check not allowed by ACL"},
        Case{"plugin:menu|destroy", "main", Origin::Local, "Command plugin:menu|destroy not allowed by ACL"},
        // A plug-in nobody granted.
        Case{"plugin:fs|read_file", "main", Origin::Local, "Command plugin:fs|read_file not allowed by ACL"},
        // Another window, and a page that is not the app's own.
        Case{"plugin:updater|check", "settings", Origin::Local, "Command plugin:updater|check not allowed by ACL"},
        Case{"plugin:updater|check", "main", Origin::Remote, "Command plugin:updater|check not allowed by ACL"}),
    test::named_by<Case>([](const Case& c) { return c.command + " " + c.window; }));

// The 98 grants are the sum of the per-plug-in counts below: 7+1+4+5+22+2+8+2+1+1+11+4+4+26 = 98.
TEST(CommandAuthority, HoldsTheNamedDefaultCommandsWithOneMainWindowEntryEach) {
  auto authority = CommandAuthority::built_in();
  EXPECT_EQ(authority.allowed().size(), 98u);
  // Per plug-in, as the six default sets grant them (menu and tray included, though no such
  // plug-in is registered).
  std::map<std::string, std::size_t> per_plugin;
  // Names have the form plugin:<name>|<command>. substr(7, ...) skips the seven characters of
  // "plugin:" and stops at the bar, so "plugin:deep-link|get_current" counts under "deep-link".
  for (const auto& [name, entries] : authority.allowed()) ++per_plugin[name.substr(7, name.find('|') - 7)];
  const std::map<std::string, std::size_t> expected{
      {"app", 7},     {"deep-link", 1}, {"event", 4}, {"image", 5}, {"menu", 22},   {"opener", 2},  {"path", 8},
      {"process", 2}, {"resources", 1}, {"shell", 1}, {"tray", 11}, {"updater", 4}, {"webview", 4}, {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
  // Each grant is a single entry for the main window only, with an empty webview list, local
  // origin and no per-command scope. Nothing is denied, there are no app permissions and shell has
  // no global scope.
  for (const auto& [name, entries] : authority.allowed()) {
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(entries[0].webviews.empty()) << name;
    EXPECT_EQ(entries[0].origin, Origin::Local) << name;
    EXPECT_FALSE(entries[0].scope) << name;
  }
  EXPECT_TRUE(authority.denied().empty());
  EXPECT_FALSE(authority.app_permissions());
  EXPECT_EQ(authority.global_scope("shell"), nullptr);
}

struct UrlCase {
  std::string url;
  bool opens;
};

class OpenerScope : public ::testing::TestWithParam<UrlCase> {};

// The scope checked is the one built_in keeps globally for the opener plug-in; a refusal repeats
// the URL exactly as given.
TEST_P(OpenerScope, OpensOnlyWebMailAndPhoneAddresses) {
  auto authority = CommandAuthority::built_in();
  auto r = check_open_url(authority.global_scope("opener"), GetParam().url);
  if (GetParam().opens) {
    EXPECT_TRUE(r.ok()) << GetParam().url;
  } else {
    ASSERT_FALSE(r.ok()) << GetParam().url;
    EXPECT_EQ(r.error().message, "Not allowed to open url " + GetParam().url);
  }
}

// Only lowercase http and https, mailto and tel open; the uppercase HTTPS row shows the scheme
// match is case-sensitive, and file, javascript, ftp and the empty string are refused.
INSTANTIATE_TEST_SUITE_P(Urls, OpenerScope,
                         ::testing::Values(UrlCase{"https://example.com/sign-in?x=1", true},
                                           UrlCase{"http://localhost:3000/", true}, UrlCase{"mailto:a@b.c", true},
                                           UrlCase{"tel:+4912345", true}, UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"javascript:alert(1)", false}, UrlCase{"HTTPS://example.com", false},
                                           UrlCase{"ftp://example.com", false}, UrlCase{"", false}),
                         test::named_by<UrlCase>([](const UrlCase& c) { return c.url; }));

// A null scope refuses every URL, with the same message as a scope that does not match.
TEST(OpenerScope, WithoutAScopeNothingOpens) {
  EXPECT_EQ(check_open_url(nullptr, "https://example.com").error().message,
            "Not allowed to open url https://example.com");
}

TEST(ShellOpenPattern, NeedsAWordCharacterAfterTheSchemeAndSomethingMore) {
  const std::vector<std::pair<std::string, bool>> cases{{"mailto:a", false},
                                                        {"mailto:ab", true},
                                                        {"tel:1", false},
                                                        {"tel:12", true},
                                                        {"https://x", false},
                                                        {"https://xy", true},
                                                        {"http://example.com/p", true},
                                                        {"https://", false},
                                                        {"https:///etc", false},
                                                        {"file:///etc/passwd", false},
                                                        {"javascript:alert(1)", false},
                                                        {" https://example.com", false}};
  for (const auto& [path, allowed] : cases) EXPECT_EQ(shell_open_allowed(path), allowed) << path;
}

TEST(GlobMatch, StarsStandForAnyTextAndEverythingElseForItself) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(glob_match("http://*", "http://"));
  EXPECT_FALSE(glob_match("http://*", "https://x"));
  EXPECT_FALSE(glob_match("a?", "ab")) << "only '*' is special";
}

}  // namespace
}  // namespace lumox::desktop::permissions
