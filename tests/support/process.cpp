/*
 * Starts programs with posix_spawnp in a process group of their own. Stdin comes from /dev/null,
 * the environment is exactly what is passed in, and stdout is optionally a pipe. A `Process` is
 * reaped by `wait` or by `stop`, which escalates from SIGTERM to SIGKILL; either one closes the
 * pipe and sets `pid` to -1. `run_process` reads the pipe to its end before waiting.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumox::test {
namespace {

// The pointers point into `argv`'s strings, so they stay valid only while that vector does. A null
// pointer ends the list, and const_cast fits the spawn call's char* signature.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

int Process::wait() {
  if (pid <= 0) return -1;
  int status = 0;
  // Retries when a signal interrupts waitpid.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A second call then returns -1 at once instead of waiting again.
  pid = -1;
  if (stdout_fd >= 0) ::close(stdout_fd), stdout_fd = -1;
  // Gives the exit code, or 128 plus the signal number: death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::kill_group(int sig) {
  // A negative pid signals the whole group, whose id equals the child's pid because the child was
  // started as a group leader.
  if (pid > 0) ::kill(-pid, sig);
}

int Process::stop(std::chrono::seconds grace) {
  if (pid <= 0) return -1;
  kill_group(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs; the loop polls every 20 ms until the deadline.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // Ends on the child being reaped or on a waitpid error other than EINTR.
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group(SIGKILL);
      return wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
  if (stdout_fd >= 0) ::close(stdout_fd), stdout_fd = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Process start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      bool pipe_stdout) {
  std::vector<std::string> env_text;
  // Only these pairs form the environment; nothing is inherited from the test process.
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  auto envp = c_argv(env_text);
  auto args = c_argv(argv);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) {
    // Both ends are close-on-exec. The child keeps only fd 1, since the dup2 copy does not carry
    // that flag.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, which `kill_group`
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal is reset to its default and none is blocked, so dispositions and masks of the
  // test process do not reach the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Process p;
  int rc = posix_spawnp(&p.pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed so reads see end of file once the child and anything holding
  // its stdout exit.
  if (pipe_stdout) ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  // Stays -1 when stdout is not piped.
  p.stdout_fd = out[0];
  return p;
}

RunResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // The pipe is read to its end before waiting, so a child that fills the pipe is never left
  // blocked while the parent waits.
  Process p = start_process(argv, env, true);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p.stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; any other error also ends the read.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return RunResult{p.wait(), out};
}

}  // namespace lumox::test
