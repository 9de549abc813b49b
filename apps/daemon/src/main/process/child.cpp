#include "main/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

lumox::Result<Finished> run(const Command& command) {
  if (command.argv.empty()) return lumox::fail("no program given");
  for (const auto& arg : command.argv) {
    if (arg.find('\0') != std::string::npos) return lumox::fail("argument holds a NUL byte");
  }

  SpawnSetup setup;
  Pipe out_pipe, err_pipe;
  const auto route = [&](Output how, int target, Pipe& pipe) -> lumox::Result<void> {
    if (how == Output::discard) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    } else if (how == Output::capture) {
      auto made = make_pipe();
      if (!made.ok()) return made.error();
      pipe = std::move(made).value();
      posix_spawn_file_actions_adddup2(&setup.actions, pipe.write.get(), target);
    }
    return {};
  };
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (auto r = route(command.out, 1, out_pipe); !r.ok()) return r.error();
  if (auto r = route(command.err, 2, err_pipe); !r.ok()) return r.error();
  // Descriptors that other threads open without CLOEXEC must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A group of its own, so that a time limit can end the child together with what it started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = child_environment(command);
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, argv_ptrs.data(),
                                   env_ptrs.data());
  if (spawned != 0) return lumox::fail(lumox::os_error_text(spawned));
  out_pipe.write.reset();
  err_pipe.write.reset();

  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  lumox::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Finished done;
  const auto deadline = command.time_limit
                            ? std::optional(std::chrono::steady_clock::now() + *command.time_limit)
                            : std::nullopt;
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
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
