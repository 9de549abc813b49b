// The four terminal commands of the front end: start a session on a pseudo-terminal, write to it,
// resize it and close it. Each answers null or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/pty/pty.hpp"
#include "lib/terminal/shell_registry.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

// Appended to the child's PATH (when the desktop has one) so that tools installed by the usual
// package managers are found even when the desktop was started with a short PATH.
inline constexpr std::string_view kExtraPath = ":/usr/local/bin:/opt/homebrew/bin:/Users/Shared/homebrew/bin";
inline constexpr std::string_view kTerminalType = "xterm-256color";

struct SpawnRequest {
  std::string id;
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The child's environment from the desktop's own (NAME=value entries): HOME set to `home` when it is
// not empty, TERM set to xterm-256color, and PATH extended by kExtraPath when it is set and valid
// UTF-8. Nothing else changes.
std::vector<std::string> child_environment(std::vector<std::string> own, const std::string& home);

// The desktop's HOME when it is set and valid UTF-8, otherwise the empty text.
std::string home_text();

// The desktop's environment as NAME=value entries.
std::vector<std::string> own_environment();

// Starts a session whose output goes to the output that `open` gives for its id.
Result<nlohmann::ordered_json> shell_spawn(terminal::ShellRegistry& registry, terminal::Pty& pty,
                                           const terminal::OutputOpener& open, const SpawnRequest& request);
// The same with every piece of output emitted as its own event.
Result<nlohmann::ordered_json> shell_spawn(terminal::ShellRegistry& registry, terminal::Pty& pty,
                                           const terminal::EventEmitter& emit, const SpawnRequest& request);

// Writes `data` to the session's input after its earlier writes. The registry is locked only to find
// the session. `done` gets null or the error text: at once when the terminal takes the bytes at once
// or the id is unknown, otherwise later from the session's writing thread.
void shell_write(terminal::ShellRegistry& registry, const std::string& id, std::string data,
                 std::function<void(Result<nlohmann::ordered_json>)> done);
// The same, waiting for the outcome.
Result<nlohmann::ordered_json> shell_write(terminal::ShellRegistry& registry, const std::string& id,
                                           const std::string& data);
Result<nlohmann::ordered_json> shell_resize(terminal::ShellRegistry& registry, const std::string& id,
                                            std::uint16_t cols, std::uint16_t rows);
Result<nlohmann::ordered_json> shell_close(terminal::ShellRegistry& registry, const std::string& id);

}  // namespace lumox::commands
