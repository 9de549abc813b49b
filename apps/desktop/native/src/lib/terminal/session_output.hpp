// Where a terminal session's output goes, and the back-pressure between the session's reader and
// whoever delivers that output to the page.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/shell/flow_control.hpp"

namespace lumox::terminal {

// Emits one event to every listener of the front end. It is called from reader threads and must be
// thread-safe; failures are the emitter's own business (they never reach the session).
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The pause and resume marks, the typing spell's narrower ones and the rule they serve live with
// the rest of the output's pacing in lib/shell/flow_control.hpp.
using desktop::flow::kBacklogPause;
using desktop::flow::kBacklogResume;
using desktop::flow::kTypingPause;
using desktop::flow::kTypingResume;
using desktop::flow::kTypingSpell;

// Counts the text of one session's output that was handed over and not yet taken in (UTF-16 code
// units), and holds the session's reader while there is too much. Shared by the reader, the output
// and the session's registration; any thread.
class Backlog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Holds the reader above kBacklogPause until kBacklogResume. In builds with test seams,
  // LUMOX_TEST_BACKLOG_PAUSE gives another pause mark (in UTF-16 units; the reader then resumes at
  // 3/8 of it, as it does by default), so that a test can show the reader held without first
  // pushing megabytes through a debug build.
  Backlog();
  Backlog(std::size_t pause, std::size_t resume, Clock clock = std::chrono::steady_clock::now)
      : pause_(pause), resume_(resume), clock_(std::move(clock)) {}

  void handed_over(std::size_t units);
  // The page has taken in `units` (or they were dropped: nobody will ever take them in).
  void delivered(std::size_t units);
  // Blocks while more than the pause mark is outstanding, until no more than the resume mark is,
  // or until the backlog is released.
  void wait_for_room();
  // The session was closed or replaced: its reader must run to the end of the output whatever the
  // page does, so it is never held again.
  void release();
  // The user wrote `input` to the session: keys on a line start or prolong a typing spell, in which
  // the reader is held at kTypingPause until kTypingResume; a write ending in a line end closes it.
  void typed(std::string_view input);
  // Whether the reader would read on now rather than wait (for tests and diagnostics).
  bool has_room() const;
  // True while the reader is held (for tests and diagnostics).
  bool holding() const;

 private:
  bool typing() const;  // callers hold mutex_
  std::size_t pause_mark() const { return typing() ? std::min(pause_, kTypingPause) : pause_; }
  std::size_t resume_mark() const { return typing() ? std::min(resume_, kTypingResume) : resume_; }

  std::size_t pause_;
  std::size_t resume_;
  Clock clock_;
  std::chrono::steady_clock::time_point typed_until_{};
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t outstanding_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// Receives one session's output: its text in the order it was read, then the program's exit code.
class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  // The next piece of text, whole characters only. Its length (lumox::utf16_length) counts as
  // handed over until the receiver tells the session's backlog that it was taken in (or dropped).
  virtual void text(std::string piece) = 0;
  // The exit code, which reaches the page after all of the text.
  virtual void exit(std::uint32_t code) = 0;
};

// Opens the output of the session `id` (events "shell-data:<id>" and "shell-exit:<id>").
using OutputOpener =
    std::function<std::unique_ptr<SessionOutput>(const std::string& id, std::shared_ptr<Backlog> backlog)>;

// An output that emits every piece as its own "shell-data:" event and the code as "shell-exit:",
// at once and in order; a piece counts as delivered once emitted. A failed emit is ignored.
OutputOpener event_output(EventEmitter emit);

}  // namespace lumox::terminal
