// Running a program to its end: fork and exec with an argv array (never a shell), standard input
// from the null device, no descriptor inherited beyond 0-2, default signal dispositions and an
// empty signal mask, a process group of its own, killed when the daemon dies, and the child
// reaped here.
//
// Everything blocks the calling thread until the child has ended, so callers run it on the
// blocking worker pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::process {

// Where one of the child's output streams goes.
enum class Output { inherit, discard, capture };

struct Command {
  // argv[0] is looked up along the daemon's own PATH.
  std::vector<std::string> argv;
  // Variables set (or replaced) on top of the daemon's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  Output out = Output::inherit;
  Output err = Output::inherit;
  // When set, a child still running after this long is killed with its process group.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Finished {
  enum class How { exited, signalled, timed_out };
  How how = How::exited;
  int code = 0;     // the exit status, or the signal number
  std::string out;  // captured standard output
  std::string err;  // captured standard error

  bool succeeded() const { return how == How::exited && code == 0; }
};

// Runs the command to its end (and its output streams to their close). Fails, with the operating
// system's text ("No such file or directory (os error 2)"), only when the program cannot be started.
lumox::Result<Finished> run(const Command& command);

}  // namespace lumox::process
