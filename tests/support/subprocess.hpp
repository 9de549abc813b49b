// Starts a binary with exactly the given environment, its standard output and error written to
// files of a temporary folder, and stops it by its pid (SIGKILL, then reaped). For black-box tests
// of lumoxd's start-up, where what the process writes and how it exits is the behaviour.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumox::test {

class Subprocess {
 public:
  // `env` is the whole environment of the child, except that the sanitizer settings of this
  // process (ASAN_OPTIONS, UBSAN_OPTIONS) are passed on when `env` does not name them.
  Subprocess(const std::vector<std::string>& argv, std::map<std::string, std::string> env);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the process by its pid and reaps it; nothing when it has already ended.
  void stop();
  // Waits for the end; the exit status, or 128 + signal.
  int wait();
  // True once the process has ended (reaps it).
  bool exited();

  std::string stdout_text() const;
  std::string stderr_text() const;

  // The TCP port the process listens on at 127.0.0.1, found through /proc; nullopt when none.
  std::optional<int> listening_port() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

// Starts lumoxd with exactly `env` (LUMOXD_PORT and the rest as given).
std::unique_ptr<Subprocess> start_lumoxd(std::map<std::string, std::string> env);

// Polls until GET /health on the port answers 200 (true) or the process ends (false).
bool wait_until_healthy(Subprocess& process, int port);

// How many descriptors process `pid` holds open, from /proc; -1 when that cannot be read.
int open_descriptors(pid_t pid);

}  // namespace lumox::test
