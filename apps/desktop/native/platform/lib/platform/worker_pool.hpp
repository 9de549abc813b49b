// The desktop's one pool of worker threads: network commands, the keychain, terminal readers and
// writers, the companion daemon's output and the reaping of helpers all run here, never on the
// window's thread. Many tasks run at once (the settings page starts its tool probes together), so
// the pool grows while every worker is busy, up to a limit, and idle workers stay for the next
// burst.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lumox::desktop::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = kDefaultMaxThreads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Workers finish the queued tasks and then end; nothing waits for them.
  ~WorkerPool();

  // Queues `task`; it runs on a worker thread. Never blocks on a running task. A task that throws
  // is logged; it never takes a worker down.
  void post(std::function<void()> task);

  // Terminal sessions hold a worker each for as long as they live, so the limit leaves room for
  // many of them beside a burst of commands.
  static constexpr std::size_t kDefaultMaxThreads = 256;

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

// The process's pool, started on first use; it lives until the process ends.
WorkerPool& workers();

}  // namespace lumox::desktop::platform
