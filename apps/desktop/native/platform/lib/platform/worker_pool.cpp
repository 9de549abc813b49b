#include "lib/commands/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumox::commands {

// Shared with every worker, so that a worker never outlives what it waits on.
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<TaskPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->ready.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (state->queue.empty()) break;
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : state_(std::make_shared<State>()) { state_->max_threads = max_threads; }

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
}

void TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error&) {
      // The task waits for a worker that exists already, or for the next post that starts one.
      --state_->threads;
    }
  }
  lock.unlock();
  state_->ready.notify_one();
}

TaskPool& shared_task_pool() {
  static TaskPool pool;
  return pool;
}

TaskPool& keychain_task_pool() {
  static TaskPool pool(1);
  return pool;
}

}  // namespace lumox::commands
