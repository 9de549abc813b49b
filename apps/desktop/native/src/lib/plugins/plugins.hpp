// The application's plug-ins, registered by run() in this order after the shell's own: shell,
// opener, deep-link, updater, process.
#pragma once

#include "lib/shell/app.hpp"

namespace lumox::desktop::plugins {

using shell::Plugin;

// "open" for links clicked with target=_blank.
Plugin shell_plugin();
// "open_url" within the http/https/mailto/tel scope, and the Ctrl/Shift-click page script.
Plugin opener_plugin();
// URLs of the context's schemes handed over by a second launch become the event
// "deep-link://new-url" with a JSON list of the URL texts. Those the program was started with go
// to each page listener of "deep-link" when it subscribes, and "get_current" answers them (null
// when there are none).
Plugin deep_link_plugin();
// Self-update; its settings come from the application context.
Plugin updater_plugin();
// "exit" with a code and "restart", both through the normal exit sequence.
Plugin process_plugin();

#ifdef LUMOX_TEST_SEAMS
// Test builds only: commands that make the shell emit events from a worker thread.
Plugin test_plugin();
#endif

}  // namespace lumox::desktop::plugins
