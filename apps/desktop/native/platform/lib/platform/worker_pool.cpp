/*
 * Runs tasks on detached threads in three ways: a WorkerPool whose queue is served by workers that
 * start on demand and retire when idle; SerialLane queues that run their tasks one after another
 * through a pool; and one-off threads for long tasks. Pool and lane state sits behind a shared_ptr
 * that every worker holds, so destroying a pool only sets stopping, and its workers then drain the
 * queue and exit. Every task runs through run_guarded, which logs exceptions instead of letting
 * them end the thread.
 */
#include "lib/platform/worker_pool.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/log/log.hpp"

namespace lumox::desktop::platform {

// Shared with every worker, so that a worker never outlives what it waits on.
struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  // This counts workers that have started and not yet exited, including one counted just before
  // its std::thread exists.
  std::size_t threads = 0;
  // This counts workers waiting inside work; post compares it with the queue length to decide
  // whether a new worker is needed.
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_timeout{0};
  bool stopping = false;
};

namespace {

void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("task failed: {}", e.what());
  } catch (...) {
    log::error("task failed with an unknown exception");
  }
}

void work(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    // The timeout is read anew after every wake-up, so that a change reaches the idle workers too.
    const auto since = std::chrono::steady_clock::now();
    bool retire = false;
    while (state->queue.empty() && !state->stopping) {
      // Example: with a 30 s timeout and since at t=0, a spurious wake at t=10 still waits until
      // t=30. If the timeout is shortened to 5 s meanwhile, the next check retires the worker at
      // once.
      const auto until = since + state->idle_timeout;
      if (std::chrono::steady_clock::now() >= until) {
        retire = true;
        break;
      }
      state->ready.wait_until(lock, until);
    }
    --state->idle;
    // A stopping pool with an empty queue ends the worker, but while tasks remain, even a stopping
    // pool keeps running them.
    if (retire || state->queue.empty()) break;
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    run_guarded(task);
    // Releases the task's captures before relocking, because a destructor that posts to this pool
    // would otherwise deadlock on the mutex.
    task = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle_timeout = idle_timeout;
}

void WorkerPool::set_idle_timeout(std::chrono::milliseconds idle_timeout) {
  {
    std::lock_guard lock(state_->mutex);
    state_->idle_timeout = idle_timeout;
  }
  state_->ready.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  // Example: with two idle workers and three queued tasks after the push, 2 < 3 holds, so one more
  // worker starts if threads is below max_threads.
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
  // Notifies after unlocking; an idle worker takes the task, and a newly started one finds it
  // already queued.
  state_->ready.notify_one();
}

struct SerialLane::State {
  WorkerPool* pool;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool running = false;  // a worker is taking the queue's tasks in turn
};

namespace {

void run_lane(const std::shared_ptr<SerialLane::State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        // Cleared under the same lock that post checks, so a task pushed afterwards starts a fresh
        // run_lane and is not stranded.
        state->running = false;
        return;
      }
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    run_guarded(task);
  }
}

}  // namespace

// Only a raw pointer to the pool is kept, so the pool must outlive every post to this lane.
SerialLane::SerialLane(WorkerPool& pool) : state_(std::make_shared<State>()) { state_->pool = &pool; }

void SerialLane::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // The running lane will reach this task; starting a second run_lane would run two of the
    // lane's tasks at once.
    if (state_->running) return;
    state_->running = true;
  }
  state_->pool->post([state = state_] { run_lane(state); });
}

lumox::Result<void> run_on_own_thread(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)]() mutable { run_guarded(task); }).detach();
  } catch (const std::system_error& e) {
    return lumox::fail(std::string("unable to start a thread: ") + e.code().message());
  }
  return {};
}

void start_long_task(std::function<void()> task) {
  // run_on_own_thread receives a copy, so the original task is still whole to post to the pool
  // when no thread can be started.
  if (!run_on_own_thread(task)) workers().post(std::move(task));
}

WorkerPool& workers() {
  // Deliberately leaked: tasks may still be running when the process ends, and nothing should
  // join or destroy them from a static destructor.
  static auto* pool = [] {
    auto idle = WorkerPool::kDefaultIdleTimeout;
#ifdef LUMOX_TEST_SEAMS
    // atol gives 0 for a non-number, and a zero timeout retires a worker as soon as its queue is
    // empty.
    if (const char* ms = std::getenv("LUMOX_TEST_POOL_IDLE_MS"); ms && *ms)
      idle = std::chrono::milliseconds(std::atol(ms));
#endif
    return new WorkerPool(WorkerPool::kDefaultMaxThreads, idle);
  }();
  return *pool;
}

}  // namespace lumox::desktop::platform
