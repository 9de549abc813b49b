// Programs started with an argv array and a full environment, in a process group of their own,
// for black-box tests: a Process to wait for or signal, or a run to its end with its output.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace lumox::test {

// A started process with its stdout read through a pipe or written to a file.
struct Process {
  pid_t pid = -1;
  int stdout_fd = -1;  // when piped
  // Waits for it to end; the exit status, or 128 + signal.
  int wait();
  void kill_group(int sig);
};

// Starts argv with `env` (a full environment) in its own process group.
Process start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      bool pipe_stdout);

// Runs argv to its end and gives its exit status and standard output.
struct RunResult {
  int status;
  std::string out;
};
RunResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

}  // namespace lumox::test
