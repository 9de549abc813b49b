/*
 * Starts and stops child processes for black-box tests and talks raw HTTP to them over loopback.
 * run_program spawns a program with its stdout on a pipe and collects all of that output before
 * reaping the child. DaemonProcess spawns the daemon binary with a merged environment and a chosen
 * port. It then polls the health endpoint through send_raw and read_until until the reply is 200
 * or the child exits, and kills and reaps the child on destruction.
 */
#include "support/daemon_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumox::test {

namespace {

// The pointers point into the strings of `args`, so the result is valid only while that vector
// lives unchanged; the trailing null ends the array as exec expects.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives descriptor 1 without close-on-exec, so the child keeps the pipe as its stdout while
  // both original ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  ProgramResult result;
  if (rc != 0) {
    ::close(pipefd[0]);
    return result;
  }
  // The parent's write end is already closed, so this loop ends at end-of-file once the child and
  // anything it started close their copies; with that end still open, read would block forever.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

int send_raw(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return fd;
}

std::string read_until(int fd, const std::string& needle, std::string sofar) {
  char buf[4096];
  while (sofar.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    sofar.append(buf, static_cast<size_t>(n));
  }
  return sofar;
}

DaemonProcess::DaemonProcess(const std::map<std::string, std::string>& env) {
  port_ = free_port();
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty value removes the variable, e.g. {"HOME", ""} drops HOME even when the test's own
  // environment has it.
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  merged["LUMOXD_PORT"] = std::to_string(port_);
  std::vector<std::string> env_list;
  for (const auto& [k, v] : merged) env_list.push_back(k + "=" + v);
  auto envp = c_argv(env_list);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {LUMOXD_BINARY};
  auto args = c_argv(argv);
  int rc = ::posix_spawn(&pid_, LUMOXD_BINARY, &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Wait until the daemon answers, or has exited.
  for (;;) {
    int status = 0;
    // A child that has exited is reaped here and pid_ becomes -1, so running() reports false and
    // the destructor does not signal a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    int fd = send_raw(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (fd >= 0) {
      std::string got = read_until(fd, "\r\n\r\n");
      ::close(fd);
      if (got.find(" 200 ") != std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace lumox::test
