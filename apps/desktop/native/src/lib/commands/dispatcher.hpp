// The front end's 36 commands by name. Immediate commands (terminal, keychain, session file,
// workspace folder) run on the delivering thread and are answered before `dispatch_command` returns,
// except a terminal write that the terminal cannot take at once, which is answered when it is done;
// the network commands are handed to a worker pool, decode their own arguments there and answer
// when they are done, so the window never waits on the network. The daemon commands only start
// their request there: no worker waits for the daemon.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/commands/folder_commands.hpp"
#include "lib/pty/pty.hpp"
#include "lib/terminal/shell_registry.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

// Answers one call: the command's JSON value, or its one error text. Called exactly once per
// handled call, from whichever thread finished the command.
using Answer = std::function<void(Result<nlohmann::ordered_json>)>;

// Runs a task on a worker thread.
using TaskRunner = std::function<void(std::function<void()>)>;

// What the commands need from the program: the terminal sessions and the event emitter, the worker
// pool, and the platform pieces behind their seams.
struct CommandServices {
  terminal::ShellRegistry& shells;
  terminal::EventEmitter emit;
  TaskRunner run_task;
  terminal::Pty& pty = terminal::system_pty();
  FolderOpener& opener = system_folder_opener();
  // Runs the keychain commands, one at a time in call order (a clear and a store must not swap).
  // Empty: they go to `run_task`.
  TaskRunner run_keychain_task = nullptr;
  // Where terminal sessions send their output. Empty: every piece goes out through `emit` as its own
  // event.
  terminal::OutputOpener open_output = nullptr;
};

// Handles a call of `name` with the call's arguments. True when `name` is one of the 36 command
// names (compared exactly); the call is then answered, now or from its task. False otherwise: nothing
// was decoded or answered, and the caller answers "Command {name} not found".
bool dispatch_command(CommandServices& services, std::string_view name, const nlohmann::json& args,
                      const Answer& answer);

// True for the 24 commands that run as tasks.
bool is_task_command(std::string_view name);

}  // namespace lumox::commands
