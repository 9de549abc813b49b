#include "lib/shell/runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/log/log.hpp"

namespace lumox::desktop::shell {
namespace {

boost::asio::thread_pool& pool() {
  // Network commands block their thread for as long as a request takes, so the pool is sized
  // for several at once even on a small machine. Deliberately leaked: tasks may still be running
  // when the process ends, and joining them at exit would hold the exit up.
  static auto* p = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  boost::asio::post(pool(), [task = std::move(task)]() {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("task failed: {}", e.what());
    } catch (...) {
      log::error("task failed with an unknown exception");
    }
  });
}

}  // namespace lumox::desktop::shell
