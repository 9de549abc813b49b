// Installs the command dispatcher as the shell's command handler.
#pragma once

#include "lib/shell/app.hpp"

namespace lumox::commands {

// The handler for the program's own commands. It finds the terminal sessions as the managed state
// `terminal::ShellRegistry`, sends each session's output as one event stream of the application
// handle, emits other events through it and runs the network commands on the shared task pool.
desktop::shell::CommandHandler command_handler();

}  // namespace lumox::commands
