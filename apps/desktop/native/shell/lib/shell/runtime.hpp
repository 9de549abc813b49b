// The shared worker pool on which commands that wait on the network run as tasks.
#pragma once

#include <functional>

namespace lumox::desktop::shell {

// Runs `task` on one of the pool's threads. The pool starts on first use and lives until the
// process ends. A task that throws is caught and logged; it never takes the pool down.
void spawn_task(std::function<void()> task);

}  // namespace lumox::desktop::shell
