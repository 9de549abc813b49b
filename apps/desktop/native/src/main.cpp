#include <csignal>

#include "lib/platform/descriptor_limit.hpp"
#include "lib/platform/graphics.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  // A write into a closed pipe or terminal must fail with an error, not end the program.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Hundreds of terminal sessions must not run out of descriptors under a session's small default.
  lumox::desktop::platform::raise_descriptor_limit();
  // Before any thread reads the environment: the web processes take it when they start.
  lumox::desktop::platform::tell_web_processes_to_paint_on_processor();
  lumox::desktop::run(argc, argv);
}
