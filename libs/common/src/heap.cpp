#include "lumox/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace lumox {

namespace {

std::atomic<bool> g_pending{false};

}  // namespace

void release_free_heap() { malloc_trim(0); }

void release_free_heap_soon(std::chrono::milliseconds delay) {
  if (g_pending.exchange(true)) return;
  try {
    std::thread([delay] {
      std::this_thread::sleep_for(delay);
      // Cleared first: a burst that ends while this one trims asks for a trim of its own.
      g_pending = false;
      release_free_heap();
    }).detach();
  } catch (const std::system_error&) {
    g_pending = false;
    release_free_heap();
  }
}

}  // namespace lumox
