// Which plug-in commands the page may call, resolved when the program is built. The program's
// own commands need no permission; "plugin:<name>|<command>" calls are checked here against the
// one capability of the window "main".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumox/result.hpp"

namespace lumox::desktop::permissions {

// Where a request came from: the application's own content, or a remote page.
enum class Origin { Local, Remote };

struct AllowedCommandEntry {
  std::optional<std::size_t> scope;   // a command-specific scope; none in this program
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  Origin origin = Origin::Local;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Request {
  std::string_view command;  // the full name as the page sent it
  std::string_view window;
  std::string_view webview;
  Origin origin = Origin::Local;
};

class CommandAuthority {
 public:
  // The authority this program is built with.
  static CommandAuthority built_in();

  // Allowed, or refused with "Command <name> not allowed by ACL". Names without the "plugin:"
  // prefix are the program's own commands and always pass.
  lumox::Result<void> check(const Request& request) const;

  // Grants one more command to the window "main" from the app's own content. Only test builds
  // use it, for the commands of their test plug-in.
  void allow_for_main(std::string command);

  // The scope that applies to every command of a plug-in, if it has one.
  const Scope* global_scope(std::string_view plugin) const;

  const std::map<std::string, std::vector<AllowedCommandEntry>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<AllowedCommandEntry>>& denied() const { return denied_; }
  // False: the application declares no permissions for its own commands.
  bool app_permissions() const { return false; }

 private:
  std::map<std::string, std::vector<AllowedCommandEntry>> allowed_;
  std::map<std::string, std::vector<AllowedCommandEntry>> denied_;
  std::map<std::string, Scope, std::less<>> global_scopes_;
};

// Glob matching where "*" stands for any text (also empty) and every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL check: the URL must match one of the scope's allowed {"url": pattern} values
// and none of its denied ones; otherwise "Not allowed to open url <url>".
lumox::Result<void> check_open_url(const Scope* scope, std::string_view url);

// The shell plug-in's default pattern for "open": a mail, phone or web address with something
// after its scheme.
bool shell_open_allowed(std::string_view path);

// The channel-data fetch command of the bridge, which every page may call.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";

}  // namespace lumox::desktop::permissions
