// The link-click scripts of the shell and opener plug-ins, kept as JavaScript under
// page_scripts/ beside this file and compiled in as text.
#pragma once

#include <string_view>

namespace lumox::desktop::permissions {

// The shell plug-in's script: a click on a target=_blank link to an http(s), mailto or tel
// address goes to "plugin:shell|open".
std::string_view shell_link_script();

// The opener plug-in's script: a _blank or Ctrl/Shift click on such a link goes to
// "plugin:opener|open_url".
std::string_view opener_link_script();

}  // namespace lumox::desktop::permissions
