// An event loop of one thread that outgoing transfers can be driven from, in place of the HTTP
// client's own threads. The server's I/O threads each offer one, so that a reply stream's upstream
// is read on the thread that writes the stream to its client: its tokens cross no thread on the
// way. Nothing of Asio shows here; the HTTP seam implements it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace lumox::net {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~EventLoop() = default;

  // Runs `fn` on the loop's thread after the work at hand. Any thread may call it; once the loop
  // has stopped for good, `fn` is dropped without running.
  virtual void post(std::function<void()> fn) = 0;

  // Readiness of one descriptor and one wake-up time, reported on the loop's thread.
  class Watch {
   public:
    virtual ~Watch() = default;
    // `due` runs once this time has come (replacing the time given before); nullopt: none.
    // Only on the loop's thread.
    virtual void wake_at(std::optional<Clock::time_point> at) = 0;
  };

  // From now on, on the loop's thread, `ready` runs whenever `fd` has become readable and `due`
  // at the time last given to the watch. `fd` stays the caller's: the loop watches a duplicate
  // of it. `ready` must consume everything that is ready, since only new readiness is reported
  // again. Destroying the watch (on any thread) ends both; neither runs after that has begun on
  // the loop's thread. Nullptr when the descriptor cannot be watched.
  virtual std::unique_ptr<Watch> watch(int fd, std::function<void()> ready, std::function<void()> due) = 0;

  // The loop of the calling thread: an I/O thread's own, or, on a blocking-pool thread running
  // a handler, the loop of the connection that handler serves. Nullptr elsewhere.
  static std::shared_ptr<EventLoop> current();

  // Makes `loop` the calling thread's until the scope ends.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<EventLoop> loop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<EventLoop> previous_;
  };
};

}  // namespace lumox::net
