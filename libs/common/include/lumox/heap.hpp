// Giving the heap's free memory back to the system after a burst of work.
#pragma once

#include <chrono>

namespace lumox {

// Returns the free pages of every heap to the system at once. Costs a few milliseconds on a big
// heap, during which other threads' allocations in the heap being trimmed wait.
void release_free_heap();

// The same a moment from now, on a thread of its own, so that the caller's thread (an I/O thread,
// say) never pays for it and whatever the burst's last pieces still hold is freed by then. Calls
// made while one is pending are served by that one. When no thread can be started it is done at
// once instead.
void release_free_heap_soon(std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace lumox
