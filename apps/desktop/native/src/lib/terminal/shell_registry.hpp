// The live terminal sessions of the desktop, keyed by the id the front end chose.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/terminal/pty.hpp"

namespace lumox::terminal {

// Emits one event to every listener of the front end. It is called from reader threads and must be
// thread-safe; failures are the emitter's own business (they never reach the session).
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// One registered session. Releasing it closes the terminal's input (the writer sends a line feed and
// the end-of-file character) and then the terminal itself.
struct ShellSession {
  std::unique_ptr<PtyMaster> master;
  std::unique_ptr<PtyWriter> writer;
  // Tells this registration apart from a later one under the same id, so that an older session's
  // reader never removes the newer session.
  std::uint64_t generation = 0;
};

// The sessions map under one mutex, shared with every reader thread. The mutex is held for inserts,
// removals, writes and resizes, never while an event is emitted or a child is waited for.
struct ShellSessions {
  std::mutex mutex;
  std::map<std::string, ShellSession> by_id;
  std::uint64_t next_generation = 1;
};

class ShellRegistry {
 public:
  std::shared_ptr<ShellSessions> sessions = std::make_shared<ShellSessions>();
};

// What a reader thread owns: its emitter, its session's id and registration, the output reader and
// the child.
struct ReaderState {
  EventEmitter emit;
  std::string id;
  std::uint64_t generation = 0;
  std::unique_ptr<PtyReader> reader;
  std::unique_ptr<PtyChild> child;
  std::shared_ptr<ShellSessions> sessions;
};

// The body of a session's reader thread: forwards the output as "shell-data:<id>" events (text
// decoded across reads, so a character split between two reads arrives whole), then waits for the
// child, removes its own registration and emits the exit code as "shell-exit:<id>".
void shell_reader(ReaderState state);

}  // namespace lumox::terminal
