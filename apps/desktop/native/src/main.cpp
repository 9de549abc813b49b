#include <csignal>

#include "lib/run.hpp"

int main(int argc, char** argv) {
  // A write into a closed pipe or terminal must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  lumox::desktop::run(argc, argv);
}
