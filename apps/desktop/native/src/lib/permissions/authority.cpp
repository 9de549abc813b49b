/*
 * Builds the program's command permission table and answers checks against it. built_in fills
 * allowed_ with one entry per default plug-in command and adds the opener's URL scope. check
 * consults denied_ before allowed_ for "plugin:" commands only. glob_match serves both the window
 * and webview label patterns of entries and the URL patterns of scopes.
 */
#include "lib/permissions/authority.hpp"

#include <fmt/format.h>

#include <regex>

namespace lumox::desktop::permissions {
namespace {

// The commands the six default permission sets of the window's capability allow, per plug-in.
// The grant is the whole default set, whether or not this program registers the plug-in: the menu,
// tray, image, path and webview commands are granted, and a call of one reaches the bridge, which
// answers it with "plugin <name> not found" because no such plug-in is there to run it.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Built on the first call and reused afterwards. Each pair becomes one key of the form
// "plugin:<plugin>|<command>" in built_in.
const std::vector<PluginCommands>& default_grants() {
  static const std::vector<PluginCommands> grants{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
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
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  return grants;
}

// The origin must be equal. After that, one matching webview pattern or one matching window
// pattern is enough. Built-in entries have only the window pattern "main", so any webview label in
// window "main" passes.
bool entry_applies(const AllowedCommandEntry& e, const Request& r) {
  if (e.origin != r.origin) return false;
  for (const auto& p : e.webviews)
    if (glob_match(p, r.webview)) return true;
  for (const auto& p : e.windows)
    if (glob_match(p, r.window)) return true;
  return false;
}

// The lookup uses the full command name; a name absent from the table never applies.
bool any_applies(const std::map<std::string, std::vector<AllowedCommandEntry>>& table, const Request& r) {
  auto it = table.find(std::string(r.command));
  if (it == table.end()) return false;
  for (const auto& e : it->second)
    if (entry_applies(e, r)) return true;
  return false;
}

}  // namespace

CommandAuthority CommandAuthority::built_in() {
  CommandAuthority a;
  // Every granted command shares this one entry: window "main", no webview patterns, local origin
  // only.
  const AllowedCommandEntry entry{std::nullopt, {"main"}, {}, Origin::Local};
  for (const auto& [plugin, commands] : default_grants()) {
    // For example, plugin "window" and command "title" give the key "plugin:window|title".
    for (auto cmd : commands) a.allowed_[fmt::format("plugin:{}|{}", plugin, cmd)].push_back(entry);
  }
  // The opener's scope-only default permission: the addresses its open_url may hand on.
  Scope opener;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(nlohmann::json{{"url", pattern}});
  a.global_scopes_["opener"] = std::move(opener);
  return a;
}

void CommandAuthority::allow_for_main(std::string command) {
  // Appends rather than replaces, so a command granted twice holds two identical entries; either
  // one lets it pass.
  allowed_[std::move(command)].push_back(AllowedCommandEntry{std::nullopt, {"main"}, {}, Origin::Local});
}

// The steps run in order. Names without "plugin:" pass. The channel fetch passes whatever the
// tables hold. A matching deny entry refuses even when an allow entry matches.
lumox::Result<void> CommandAuthority::check(const Request& r) const {
  if (!r.command.starts_with("plugin:")) return {};
  if (r.command == kChannelFetchCommand) return {};
  if (!any_applies(denied_, r) && any_applies(allowed_, r)) return {};
  return lumox::fail(fmt::format("Command {} not allowed by ACL", r.command));
}

const Scope* CommandAuthority::global_scope(std::string_view plugin) const {
  auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

// Trace of "a*c" against "abbc": 'a' matches, and the star records mark=1. 'c' then fails against
// each 'b', and each failure restarts one character later (mark=2, then 3). 'c' then matches the
// last character, so the result is true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard matching with one back-tracking point: linear in practice and free of
  // the recursion blow-up that naive matching has on patterns with many stars.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remember the star and where in the text it began. The star first matches the empty text.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Retry the pattern just after the star, letting the star swallow one more text character.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
// Values that are not objects, or that have no string "url" member, are skipped and never match.
bool scope_lists(const std::vector<nlohmann::json>& values, std::string_view url) {
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("url");
    if (it != v.end() && it->is_string() && glob_match(it->get<std::string>(), url)) return true;
  }
  return false;
}
}  // namespace

lumox::Result<void> check_open_url(const Scope* scope, std::string_view url) {
  // A null scope refuses every URL. A deny match wins over an allow match.
  if (scope && !scope_lists(scope->deny, url) && scope_lists(scope->allow, url)) return {};
  return lumox::fail(fmt::format("Not allowed to open url {}", url));
}

bool shell_open_allowed(std::string_view path) {
  // The "^" anchors the search at the start. After the scheme, at least one word character and at
  // least one more character of any kind must follow, so "mailto:ab" passes and "mailto:" does
  // not.
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(path.begin(), path.end(), pattern);
}

}  // namespace lumox::desktop::permissions
