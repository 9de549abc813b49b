#include "main/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"

extern char** environ;

namespace lumox::process {

namespace {

struct Pipe {
  lumox::UniqueFd read;
  lumox::UniqueFd write;
};

lumox::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return lumox::fail(lumox::os_error_text(errno));
  return Pipe{lumox::UniqueFd(fds[0]), lumox::UniqueFd(fds[1])};
}

// The daemon's environment with the command's variables set on top.
std::vector<std::string> child_environment(const Command& command) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : command.env) replaced.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (replaced.count(std::string(text.substr(0, eq)))) continue;
    env.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Where each of the child's three standard streams comes from: a descriptor to put there, the
// null device opened for reading (kNullIn) or writing (kNullOut), or the daemon's own (kOwn).
constexpr int kNullIn = -1, kNullOut = -2, kOwn = -3;
struct Streams {
  int fd[3] = {kNullIn, kOwn, kOwn};
};

// Sends errno through `report` and ends the child.
[[noreturn]] void report_and_exit(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child between fork and exec: only calls that are safe after fork in a threaded program.
// Reports the failure's errno through `report` and ends.
[[noreturn]] void become(const Streams& streams, const char* file, char* const* argv, char* const* envp, pid_t parent,
                         int report) {
  const auto fail = [report] { report_and_exit(report); };
  // The child ends with the daemon, also when the daemon is killed and cannot end it: the signal
  // comes when the thread that forked ends, and that thread waits here for the child. The daemon
  // may already have died before the request was made.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  // A group of its own, so that a time limit can end the child together with what it started.
  if (::setpgid(0, 0) != 0) fail();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  for (int target = 0; target < 3; ++target) {
    int fd = streams.fd[target];
    if (fd == kOwn) continue;
    if (fd < 0) {
      fd = ::open("/dev/null", fd == kNullIn ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail();
    }
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail();
    } else if (::dup2(fd, target) < 0) {
      fail();
    }
  }
  // Descriptors that other threads open without CLOEXEC must not leak into the child either; the
  // report pipe closes itself on exec.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  ::execvpe(file, argv, envp);
  report_and_exit(report);
}

}  // namespace

lumox::Result<Finished> run(const Command& command) {
  if (command.argv.empty()) return lumox::fail("no program given");
  for (const auto& arg : command.argv) {
    if (arg.find('\0') != std::string::npos) return lumox::fail("argument holds a NUL byte");
  }

  Streams streams;
  Pipe out_pipe, err_pipe;
  const auto route = [&](Output how, int target, Pipe& pipe) -> lumox::Result<void> {
    if (how == Output::discard) {
      streams.fd[target] = kNullOut;
    } else if (how == Output::capture) {
      auto made = make_pipe();
      if (!made.ok()) return made.error();
      pipe = std::move(made).value();
      streams.fd[target] = pipe.write.get();
    }
    return {};
  };
  if (auto r = route(command.out, 1, out_pipe); !r.ok()) return r.error();
  if (auto r = route(command.err, 2, err_pipe); !r.ok()) return r.error();
  // The child writes why it could not start here; exec closes it.
  auto report = make_pipe();
  if (!report.ok()) return report.error();

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = child_environment(command);
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return lumox::fail(lumox::os_error_text(errno));
  if (pid == 0) become(streams, argv[0].c_str(), argv_ptrs.data(), env_ptrs.data(), parent, report->write.get());
  out_pipe.write.reset();
  err_pipe.write.reset();
  report->write.reset();
  int start_error = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &start_error, sizeof start_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return lumox::fail(lumox::os_error_text(start_error));
  }

  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  lumox::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Finished done;
  const auto deadline =
      command.time_limit ? std::optional(std::chrono::steady_clock::now() + *command.time_limit) : std::nullopt;
  bool exited = false;
  bool timed_out = false;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, pid_at = -1;
    if (out_pipe.read) out_at = n, fds[n++] = {out_pipe.read.get(), POLLIN, 0};
    if (err_pipe.read) err_at = n, fds[n++] = {err_pipe.read.get(), POLLIN, 0};
    if (!exited && pidfd) pid_at = n, fds[n++] = {pidfd.get(), POLLIN, 0};
    if (n == 0) break;
    if (!pidfd && out_at < 0 && err_at < 0) break;  // without a pidfd, waitpid below waits

    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const auto drain = [&](int at, lumox::UniqueFd& fd, std::string& into) {
      if (at < 0 || fds[at].revents == 0) return;
      char buffer[65536];
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_at, out_pipe.read, done.out);
    drain(err_at, err_pipe.read, done.err);
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
  }

  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    done.how = Finished::How::timed_out;
  } else if (WIFSIGNALED(status)) {
    done.how = Finished::How::signalled;
    done.code = WTERMSIG(status);
  } else {
    done.how = Finished::How::exited;
    done.code = WEXITSTATUS(status);
  }
  return done;
}

}  // namespace lumox::process
