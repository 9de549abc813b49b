#include "lib/platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumox::desktop::platform {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

TEST(WorkerPool, ASingleWorkerPoolRunsTasksInOrder) {
  WorkerPool one(1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i) {
    one.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 49) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard lock(mutex);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkerPool, RunsManyBlockingTasksAtTheSameTime) {
  // Each task waits until all of them have started: this finishes only if they run together.
  constexpr int kTasks = 24;
  std::barrier all_started(kTasks);
  std::vector<std::promise<void>> done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    workers().post([&, i] {
      all_started.arrive_and_wait();
      done[static_cast<std::size_t>(i)].set_value();
    });
  }
  for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(kDeadline), std::future_status::ready);
}

// After a burst the pool gives its workers back, and the next task still finds one.
TEST(WorkerPool, IdleWorkersEndAndALaterTaskStartsANewOne) {
  constexpr int kTasks = 16;
  WorkerPool pool(kTasks, std::chrono::milliseconds(20));
  std::barrier all_started(kTasks);
  std::vector<std::promise<void>> done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&, i] {
      all_started.arrive_and_wait();
      done[static_cast<std::size_t>(i)].set_value();
    });
  }
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(kDeadline), std::future_status::ready);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.threads(), 0U);
  std::promise<void> later;
  pool.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(WorkerPool, ATaskThatThrowsLeavesTheWorkerForTheNext) {
  WorkerPool one(1);
  std::promise<void> after;
  one.post([] { throw std::runtime_error("boom"); });
  one.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kDeadline), std::future_status::ready);
}

// The keychain's lane on a pool of many workers: its tasks run one at a time, in call order, never
// on the thread that posted them, while the pool's other work goes on beside them.
TEST(SerialLane, RunsItsTasksOneAtATimeInOrderOffThePostingThread) {
  WorkerPool pool(8);
  SerialLane lane(pool);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, on_poster{false};
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  const auto poster = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    lane.post([&, i] {
      if (++running > 1) overlapped = true;
      if (std::this_thread::get_id() == poster) on_poster = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
      if (i == 99) last.set_value();
    });
    if (i % 10 == 0) pool.post([] { std::this_thread::yield(); });
  }
  ASSERT_EQ(last.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_poster);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace lumox::desktop::platform
