// The front end's commands by name, from one table. Immediate commands (terminal, session file,
// workspace folder) run on the delivering thread and are answered before `dispatch_command` returns,
// except a terminal write that the terminal cannot take at once, which is answered when it is done.
// The keychain commands go to the worker pool too (on a queue of their own where the program gives
// one, so that they keep their call order), since the Secret Service can keep a call waiting. The
// network commands are handed to the worker pool, decode their own arguments there and answer when
// they are done, so the window never waits on the network; the daemon commands only start their
// request there, and no worker waits for the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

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
  // When the command being dispatched was called; set by dispatch_command.
  std::chrono::steady_clock::time_point called{};
  // Where terminal sessions send their output. Empty: every piece goes out through `emit` as its own
  // event.
  terminal::OutputOpener open_output = nullptr;
};

// Handles a call of `name` with the call's arguments. True when `name` is one of the command names
// (compared exactly); the call is then answered, now or from its task. False otherwise: nothing
// was decoded or answered, and the caller answers "Command {name} not found".
bool dispatch_command(CommandServices& services, std::string_view name, const nlohmann::json& args,
                      const Answer& answer);

// True for the commands that run as tasks (the network commands).
bool is_task_command(std::string_view name);

// Every command name, in the table's order, and how many of them run as tasks.
std::vector<std::string_view> command_names();
std::size_t task_command_count();

}  // namespace lumox::commands
