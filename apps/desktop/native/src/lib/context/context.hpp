// The application context: the built-in settings the shell is built from. Everything here is
// fixed when the program is built; nothing is read from a file at run time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/assets/asset_table.hpp"
#include "lib/context/window_icon.hpp"
#include "lib/permissions/authority.hpp"
#include "lib/shell/config.hpp"
#include "lib/shell/scheme.hpp"
#include "lib/updater/semver.hpp"
#include "lumox/result.hpp"

namespace lumox::desktop::context {

using WindowConfig = shell::WindowConfig;

struct SecuritySettings {
  std::optional<std::string> csp;                            // none: pages are served as stored, no policy header
  std::optional<std::string> dev_csp;                        // none
  std::vector<std::pair<std::string, std::string>> headers;  // no extra response headers
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;  // none inline; the window's capability is the authority's
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
};

// Every on/off setting of the application record; all off, and there is no tray icon.
struct AppFlags {
  bool with_global_api = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  bool tray_icon = false;
};

struct Url {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  std::string path;
};
// Parses an absolute http(s) URL; a failure names the text.
lumox::Result<Url> parse_url(std::string_view text);

struct BuildSettings {
  std::string frontend_dist;  // relative to the desktop program's source folder
  Url dev_url;                // the development server; a release build never contacts it
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::string macos_minimum_system_version;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  AppFlags app;
  BuildSettings build;
  BundleSettings bundle;
  // Plug-in identifier → settings object; `nlohmann::json` keeps an object's keys in byte order.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  std::string version;  // the text the semantic version was parsed from
  updater::SemVer semver;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Decides whether a plug-in command ("plugin:<plugin>|<command>") may run for a window. Answers
// success or the refusal text the page's call is rejected with. The shell asks it through its
// Authorizer (shell_config).
using AccessCheck = std::function<lumox::Result<void>(std::string_view command, std::string_view window_label)>;

struct ApplicationContext {
  Configuration config;
  PackageInfo package;
  WindowIcon default_window_icon;
  permissions::CommandAuthority authority;

  // What the shell is given (shell_config), taken from the configuration above.
  std::string product_name;
  std::string identifier;  // the GApplication id, also the keychain service prefix
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  shell::SchemeProvider assets;  // serves lumox-app://localhost/ from the embedded table
  AccessCheck authorize;         // the authority's check for the calling window
};

// The front end's file table as the program image carries it. Gathered by run() before the
// context thread starts and moved into inner() whole.
struct EmbeddedAssets {
  assets::EmbeddedAssets table;
};

EmbeddedAssets embedded_assets();

// Builds the application context from the asset table. Throws on a built-in value that does not
// parse (a build defect); run() turns that into its fatal exit.
ApplicationContext inner(EmbeddedAssets assets);

// The scheme provider over an asset table: the resolver's answer in the shell's reply form.
shell::SchemeProvider asset_provider(assets::EmbeddedAssets table);

// What the shell is built from: the context's names, window, icon and assets, and its command
// check as the shell's authorizer.
shell::Config shell_config(const ApplicationContext& ctx);

}  // namespace lumox::desktop::context
