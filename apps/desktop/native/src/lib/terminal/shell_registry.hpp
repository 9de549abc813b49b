// The live terminal sessions of the desktop, keyed by the id the front end chose.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/pty/pty.hpp"
#include "lib/shell/flow_control.hpp"
#include "lib/terminal/session_input.hpp"
#include "lib/terminal/session_output.hpp"

namespace lumox::terminal {

// One registered session. Releasing it lets its reader run free of the page's pace, closes its
// input (once the writes given before are out, the writer sends a line feed and the end-of-file
// character) and then the terminal itself.
struct ShellSession {
  std::unique_ptr<PtyMaster> master;
  std::shared_ptr<SessionInput> writer;
  // Tells this registration apart from a later one under the same id, so that an older session's
  // reader never removes the newer session.
  std::uint64_t generation = 0;
  std::shared_ptr<Backlog> backlog;

  ShellSession() = default;
  ShellSession(std::unique_ptr<PtyMaster> m, std::shared_ptr<SessionInput> w, std::uint64_t g,
               std::shared_ptr<Backlog> b)
      : master(std::move(m)), writer(std::move(w)), generation(g), backlog(std::move(b)) {}
  ShellSession(ShellSession&& other) noexcept = default;
  ShellSession& operator=(ShellSession&& other) noexcept;
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession() { release(); }

 private:
  void release() noexcept;
};

// The sessions map under one mutex, shared with every reader thread. The mutex is held only to
// insert, find, remove and release sessions and for a resize, never while a write waits for the
// terminal, an event is emitted or a child is waited for.
struct ShellSessions {
  std::mutex mutex;
  std::map<std::string, ShellSession> by_id;
  std::uint64_t next_generation = 1;
};

class ShellRegistry {
 public:
  std::shared_ptr<ShellSessions> sessions = std::make_shared<ShellSessions>();
};

// What a reader thread owns: its session's output and backlog, its id and registration, the output
// reader and the child.
struct ReaderState {
  std::unique_ptr<SessionOutput> output;
  std::string id;
  std::uint64_t generation = 0;
  std::unique_ptr<PtyReader> reader;
  std::unique_ptr<PtyChild> child;
  std::shared_ptr<ShellSessions> sessions;
  std::shared_ptr<Backlog> backlog;
};

// The body of a session's reader thread: hands the output to the session's output as text (decoded
// across reads, so a character split between two reads arrives whole), pausing while the backlog is
// full; then waits for the child, removes its own registration and hands over the exit code.
void shell_reader(ReaderState state);

}  // namespace lumox::terminal
