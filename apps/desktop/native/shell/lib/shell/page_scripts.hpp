// Scripts the shell and its plug-ins add to every page.
#pragma once

#include <string>
#include <string_view>

namespace lumox::desktop::shell {

// The bridge: window.__LUMOX_IPC__ with invoke(cmd, args), listen(event, fn),
// transformCallback(fn, once) and unregisterCallback(id). `token` is this process's secret that
// every message carries.
std::string bridge_script(std::string_view token);

// The link-click scripts, kept as JavaScript under lib/permissions/page_scripts/.
// The shell plug-in's script: a click on a target=_blank link to an http(s), mailto or tel
// address goes to "plugin:shell|open".
std::string_view shell_link_script();

// The opener plug-in's script: a _blank or Ctrl/Shift click on such a link goes to
// "plugin:opener|open_url".
std::string_view opener_link_script();

}  // namespace lumox::desktop::shell
