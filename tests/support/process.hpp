// Programs started with an argv array and a full environment, in a process group of their own,
// for black-box tests: a Process to wait for or signal, or a run to its end with its output.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

// A started process with its stdout read through a pipe or written to a file.
struct Process {
  pid_t pid = -1;
  int stdout_fd = -1;  // when piped
  // Waits for it to end; the exit status, or 128 + signal.
  int wait();
  void kill_group(int sig);
  // Sends SIGTERM to its group and waits for it to end, then SIGKILL to the group if it has not
  // ended within `grace`: a program that ignores the request holds up no test.
  int stop(std::chrono::seconds grace = std::chrono::seconds(10));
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

// True once no process has the id (a zombie still counts as there until it is reaped).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls `pred` every 50 ms for up to 30 s; true as soon as it holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace lumox::test
