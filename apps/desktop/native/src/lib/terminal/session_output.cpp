/*
 * Counts each session's output from the reader to the page and holds the reader while too much is
 * outstanding, then emits that output as front-end events. The reader calls handed_over() before
 * each text() and wait_for_room() before each read. The output calls delivered() once the piece is
 * emitted, which can wake the held reader. typed() switches the marks to the narrower typing ones,
 * and release() frees the reader for good.
 */
#include "lib/terminal/session_output.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "lumox/utf16_length.hpp"

namespace lumox::terminal {

Backlog::Backlog() : Backlog(kBacklogPause, kBacklogResume) {
#ifdef LUMOX_TEST_SEAMS
  if (const char* text = std::getenv("LUMOX_TEST_BACKLOG_PAUSE"); text && *text) {
    pause_ = static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
    // Integer division before the multiply: a pause of 8000 resumes at 3000, and a pause of 10 at
    // 3.
    resume_ = pause_ / 8 * 3;
  }
#endif
}

void Backlog::handed_over(std::size_t units) {
  std::lock_guard lock(mutex_);
  outstanding_ += units;
}

void Backlog::delivered(std::size_t units) {
  std::lock_guard lock(mutex_);
  // Clamped, so a delivery larger than what is outstanding leaves zero instead of wrapping the
  // unsigned count.
  outstanding_ -= std::min(units, outstanding_);
  // Wakes the reader only while one is held and the count has fallen to the resume mark, not just
  // below the pause mark.
  if (holding_ && outstanding_ <= resume_mark()) room_.notify_all();
}

void Backlog::wait_for_room() {
  std::unique_lock lock(mutex_);
  // Holding starts only above the pause mark and ends at the lower resume mark, so the reader does
  // not stop and start on every piece.
  if (released_ || outstanding_ <= pause_mark()) return;
  holding_ = true;
  // The marks are looked at again with each delivery: a spell that ends meanwhile lets the reader
  // go at the wider mark, one that starts holds it to the narrower.
  room_.wait(lock, [&] { return released_ || outstanding_ <= resume_mark(); });
  holding_ = false;
}

void Backlog::typed(std::string_view input) {
  if (input.empty()) return;
  std::lock_guard lock(mutex_);
  const char last = input.back();
  // A zero time point means no spell. A write ending in a line end closes the spell, and any other
  // write sets its end to now plus kTypingSpell.
  typed_until_ = last == '\r' || last == '\n' ? std::chrono::steady_clock::time_point{} : clock_() + kTypingSpell;
}

bool Backlog::has_room() const {
  std::lock_guard lock(mutex_);
  return released_ || outstanding_ <= pause_mark();
}

bool Backlog::typing() const {
  // Reads typed_until_ without locking, so it relies on the caller's lock on mutex_.
  return typed_until_ != std::chrono::steady_clock::time_point{} && clock_() < typed_until_;
}

void Backlog::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  room_.notify_all();
}

bool Backlog::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

namespace {

class EventOutput final : public SessionOutput {
 public:
  EventOutput(EventEmitter emit, const std::string& id, std::shared_ptr<Backlog> backlog)
      : emit_(std::move(emit)), data_event_("shell-data:" + id), exit_event_("shell-exit:" + id),
        backlog_(std::move(backlog)) {}

  void text(std::string piece) override {
    // Measured before the piece is moved into the JSON payload.
    const std::size_t units = lumox::utf16_length(piece);
    emit_quietly(data_event_, nlohmann::json(std::move(piece)));
    // Counted as delivered even when the emit failed, so a failing window cannot hold the reader
    // forever.
    backlog_->delivered(units);
  }

  void exit(std::uint32_t code) override { emit_quietly(exit_event_, nlohmann::json(code)); }

 private:
  void emit_quietly(const std::string& event, const nlohmann::json& payload) {
    // A failed emit (an event name the shell refuses, a closed window) must not end the session.
    try {
      if (emit_) emit_(event, payload);
    } catch (const std::exception&) {
    }
  }

  EventEmitter emit_;
  std::string data_event_;
  std::string exit_event_;
  std::shared_ptr<Backlog> backlog_;
};

}  // namespace

OutputOpener event_output(EventEmitter emit) {
  return [emit = std::move(emit)](const std::string& id, std::shared_ptr<Backlog> backlog) {
    return std::unique_ptr<SessionOutput>(std::make_unique<EventOutput>(emit, id, std::move(backlog)));
  };
}

}  // namespace lumox::terminal
