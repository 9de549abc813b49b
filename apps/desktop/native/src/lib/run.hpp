// The desktop program's start-up: logging, the shell with its plug-ins and state, the
// application context on its own thread, then the event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lib/context/context.hpp"

namespace lumox::desktop {

// Never returns: the process ends from inside the event loop with the status of the exit
// request, or with 101 when start-up fails.
[[noreturn]] void run(int argc, char** argv);

namespace startup {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Writes `message` to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A builder that throws ends
// the process at once with status 101 and one line on standard error.
context::ApplicationContext build_context_on_thread(std::function<context::ApplicationContext()> build);

}  // namespace startup
}  // namespace lumox::desktop
