#include "lib/terminal/session_input.hpp"

#include "lib/platform/worker_pool.hpp"

namespace lumox::terminal {

namespace {
constexpr std::string_view kNotFound = "shell not found";
}

SessionInput::SessionInput(std::unique_ptr<PtyWriter> writer) : writer_(std::move(writer)) {}

SessionInput::~SessionInput() = default;

void SessionInput::write(std::string bytes, Done done) {
  std::unique_lock lock(mutex_);
  if (closed_ || !writer_) {
    lock.unlock();
    done(Error(std::string(kNotFound)));
    return;
  }
  if (draining_) {
    queue_.push_back(Pending{std::move(bytes), std::move(done)});
    return;
  }
  // Nothing is ahead of this write: what the terminal takes now goes at once.
  auto taken = writer_->write_some(bytes);
  Result<void> outcome;
  if (!taken) {
    outcome = std::move(taken).error();
  } else if (*taken == bytes.size()) {
    outcome = writer_->flush();
  } else {
    bytes.erase(0, *taken);
    queue_.push_back(Pending{std::move(bytes), std::move(done)});
    draining_ = true;
    desktop::platform::start_long_task([self = shared_from_this()] { self->drain(); });
    return;
  }
  lock.unlock();
  done(std::move(outcome));
}

void SessionInput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // An idle input is released at once; otherwise the writing thread releases it when done.
  if (!draining_) writer_.reset();
}

void SessionInput::drain() {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        if (closed_) writer_.reset();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is not held here: new writes queue up meanwhile, and nothing else touches the writer
    // while this thread owns it.
    Result<void> outcome = writer_->write_all(next.bytes);
    if (outcome) outcome = writer_->flush();
    next.done(std::move(outcome));
  }
}

}  // namespace lumox::terminal
