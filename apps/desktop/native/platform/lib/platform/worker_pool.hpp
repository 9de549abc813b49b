// The worker threads on which the network commands run. The window's thread only hands a task over;
// many tasks run at once (the settings page starts its tool probes together), so the pool grows
// while every worker is busy, up to a limit, and idle workers stay for the next burst.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lumox::commands {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Workers finish the queued tasks and then end; nothing waits for them.
  ~TaskPool();

  // Queues `task`; it runs on a worker thread. Never blocks on a running task.
  void post(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's pool.
TaskPool& shared_task_pool();

// One worker for the keychain commands: they run off the window's thread, one after another in the
// order they were called.
TaskPool& keychain_task_pool();

}  // namespace lumox::commands
