// The script the shell adds to every page.
#pragma once

#include <string>
#include <string_view>

namespace lumox::desktop::shell {

// The bridge: window.__LUMOX_IPC__ with invoke(cmd, args), listen(event, fn),
// transformCallback(fn, once) and unregisterCallback(id). `token` is this process's secret that
// every message carries.
std::string bridge_script(std::string_view token);

}  // namespace lumox::desktop::shell
