// The desktop's one pool of worker threads for short work off the window's thread: commands and
// the keychain. Many tasks run at once (the settings page starts its tool probes together), so the
// pool grows while every worker is busy, up to a limit, and a worker that has had nothing to do for
// a while ends. Nothing that lives as long as a terminal session, a child or a helper runs here:
// such work gets a thread of its own (run_on_own_thread), so that a few hundred sessions never
// leave the pool without workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lumox/result.hpp"

namespace lumox::desktop::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Workers finish the queued tasks and then end; nothing waits for them.
  ~WorkerPool();

  // Queues `task`; it runs on a worker thread. Never blocks on a running task. A task that throws
  // is logged; it never takes a worker down.
  void post(std::function<void()> task);

  // How long a worker waits for the next task before it ends. A later task starts a new one.
  void set_idle_timeout(std::chrono::milliseconds idle_timeout);
  // The workers there are now, busy or idle.
  std::size_t threads() const;

  static constexpr std::size_t kDefaultMaxThreads = 256;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs tasks on a pool one after another, in the order they were posted: a lane for work that
// must not overlap or overtake itself (the keychain's D-Bus calls). It holds no thread of its own.
class SerialLane {
 public:
  explicit SerialLane(WorkerPool& pool);
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  void post(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's pool, started on first use; it lives until the process ends. In builds with test
// seams LUMOX_TEST_POOL_IDLE_MS sets its idle timeout.
WorkerPool& workers();

// Runs `task` on a new detached thread of its own, for work that lasts as long as something the
// user keeps open. Fails with the system's text when no thread can be made; `task` is then dropped
// unrun. A task that throws is logged, like on the pool.
lumox::Result<void> run_on_own_thread(std::function<void()> task);

// run_on_own_thread for work that must run even when no thread can be made: it then waits for a
// worker of the pool instead.
void start_long_task(std::function<void()> task);

}  // namespace lumox::desktop::platform
