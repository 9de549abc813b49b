// The application context: the built-in settings the shell is built from. Everything here is
// fixed when the program is built; nothing is read from a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"
#include "lib/shell/scheme.hpp"

namespace lumox::desktop::context {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path inside lumox-app://localhost/
  std::string title = "Lumox";
  double width = 1200;
  double height = 800;
  double min_width = 900;
  double min_height = 600;
  bool resizable = true;
};

struct PackageInfo {
  std::string name = "Lumox";
  std::string version = "0.0.2";
  std::string package_name = "lumox-desktop";
};

// Decides whether a plug-in command ("plugin:<plugin>|<command>") may run for a window. Answers
// success or the refusal text the page's call is rejected with.
using AccessCheck = std::function<lumox::Result<void>(std::string_view command, std::string_view window_label)>;

struct ApplicationContext {
  std::string product_name = "Lumox";
  std::string identifier;  // the GApplication id, also the keychain service prefix
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  PackageInfo package;
  shell::SchemeProvider assets;  // serves lumox-app://localhost/
  AccessCheck authorize;         // empty: every plug-in command is allowed
};

// The front end's file table as the program image carries it. Gathered by run() before the
// context thread starts and moved into inner() whole.
struct EmbeddedAssets {
  shell::SchemeProvider provider;
};

EmbeddedAssets embedded_assets();

// Builds the application context from the asset table. Throws on a built-in value that does not
// parse (a build defect); run() turns that into its fatal exit.
ApplicationContext inner(EmbeddedAssets assets);

// The small page served until the real front end is embedded: enough to show the window works.
shell::SchemeResponse placeholder_page(std::string_view uri);

}  // namespace lumox::desktop::context
