// The input side of one terminal session: writes reach the terminal in the order they were given,
// and none of them ever holds its caller.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/pty/pty.hpp"

namespace lumox::terminal {

// What a command or a write on a terminal session that does not exist, or no longer takes input,
// answers.
inline constexpr std::string_view kShellNotFound = "shell not found";

// What the terminal takes at once is written on the caller's thread, so a key reaches the program
// without a thread hand-off; whatever it cannot take waits for its turn on a thread of the session's
// own, which exists only while such writes are pending. A program that does not read its input so
// holds up neither the window nor any other session.
class SessionInput : public std::enable_shared_from_this<SessionInput> {
 public:
  using Done = std::function<void(Result<void>)>;

  explicit SessionInput(std::unique_ptr<PtyWriter> writer);
  ~SessionInput();
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  // Writes `bytes` after every earlier write, then flushes. `done` gets the outcome exactly once:
  // on the caller's thread when the terminal took everything at once (or the input is closed),
  // otherwise on the session's writing thread. The wait of a write is bounded (see PtyWriter).
  void write(std::string bytes, Done done);

  // No more writes: a later write() fails with "shell not found". Writes already given still go out
  // (without waiting, once the terminal is closed), then the writer is released, which sends a
  // line feed and the end-of-file character.
  void close();

 private:
  struct Pending {
    std::string bytes;
    Done done;
  };
  void drain();

  std::mutex mutex_;
  std::unique_ptr<PtyWriter> writer_;
  std::deque<Pending> queue_;
  bool draining_ = false;  // the writing thread owns `writer_` while this is set
  bool closed_ = false;
};

}  // namespace lumox::terminal
