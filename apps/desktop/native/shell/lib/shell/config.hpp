// What the shell is built from. The shell knows nothing of the application beyond this: its
// names, its windows, where its pages come from and who decides which plug-in commands may run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/shell/scheme.hpp"
#include "lumox/result.hpp"

namespace lumox::desktop::shell {

// The one window's settings, by the keys of the window-settings reader: the values this program
// sets, and the reader's defaults for the rest. Sizes are logical pixels.
//
// The window applies ten of them: `url` (the page it loads), `title`, `width` and `height` (its
// first size), `min_width`, `min_height`, `max_width` and `max_height` (its size limits),
// `resizable` and `background_color` (the first frame's colour); `label` names the window in the
// log. Every window of the list is opened, whatever `create` says. The other fields are kept as
// the record has them and change nothing on Linux.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path inside lumox-app://localhost/
  std::string title = "Lumox";
  double width = 1200;
  double height = 800;
  std::optional<double> min_width = 900;
  std::optional<double> min_height = 600;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // unset: the window manager places the window
  std::optional<double> y;
  enum class TitleBarStyle { Visible, Transparent, Overlay } title_bar_style = TitleBarStyle::Visible;
  enum class ScrollBarStyle { Default, FluentOverlay } scroll_bar_style = ScrollBarStyle::Default;

  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;

  bool center = false;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  std::optional<nlohmann::json> prevent_overflow;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  std::optional<nlohmann::json> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<nlohmann::json> window_effects;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  // The colour of the first screen (the loading line on the sign-in backdrop), painted by the web
  // view before the page has drawn anything.
  std::optional<std::string> background_color = "#f7f7f8";
  std::optional<nlohmann::json> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
};

// A picture as the window takes it: RGBA bytes, rows from top to bottom.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes of constant data
};

// Decides whether a window's page may call a plug-in command. The application implements it.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // `command` is the full name the page sent ("plugin:<plugin>|<command>"). Answers success or
  // the refusal text the call is rejected with. Main thread.
  virtual lumox::Result<void> authorize(std::string_view command, std::string_view window_label) const = 0;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct Config {
  std::string identifier;    // the GApplication id
  std::string product_name;  // the name WebDriver sessions are told
  std::string name;          // what "plugin:app|name" answers
  std::string version;       // what "plugin:app|version" answers
  Version version_numbers;   // the same version as WebDriver sessions are told it
  std::vector<WindowConfig> windows;
  WindowIcon icon;                               // no pixels: the window keeps the theme's icon
  SchemeProvider assets;                         // serves lumox-app://localhost/
  std::shared_ptr<const Authorizer> authorizer;  // none: every plug-in command may run
};

}  // namespace lumox::desktop::shell
