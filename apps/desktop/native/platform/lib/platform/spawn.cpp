#include "lib/platform/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/worker_pool.hpp"
#include "lumox/os_error.hpp"

extern char** environ;

namespace lumox::desktop::platform {

namespace {

// Only async-signal-safe calls from here to the exec: the child of a threaded program may not take
// a lock that another thread held at the fork. On failure the child sends its errno through `report`
// and ends.
[[noreturn]] void exec_child(const char* program, char** args, char** env, const SpawnSetup& setup, pid_t parent,
                             int report) {
  auto give_up = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::prctl(PR_SET_PDEATHSIG, setup.parent_death_signal) != 0) give_up(errno);
  // The parent may have ended before the line above: the child was then handed to another process
  // and would never get the signal, so it takes it now.
  if (::getppid() != parent) {
    (void)::raise(setup.parent_death_signal);
    _exit(127);
  }

  for (const auto& [from, to] : setup.dup2) {
    if (from == to) {
      if (::fcntl(from, F_SETFD, 0) != 0) give_up(errno);
    } else if (::dup2(from, to) < 0) {
      give_up(errno);
    }
  }
  if (setup.stdin_from_dev_null) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) give_up(errno);
    if (null != 0) {
      if (::dup2(null, 0) < 0) give_up(errno);
      ::close(null);
    }
  }
  if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) give_up(errno);
  // Everything from 3 up closes at the exec; the report pipe with it, which tells the parent that
  // the exec succeeded.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);  // most are not open
  }
  if (setup.search_path) ::execvpe(program, args, env);
  else ::execve(program, args, env);
  give_up(errno);
  _exit(127);
}

// spawn_clean's path for a child with a parent-death signal, which posix_spawn cannot set.
int fork_clean(const char* program, char** args, char** env, const SpawnSetup& setup, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  sigset_t all, old;
  sigfillset(&all);
  // No handler of ours may run in the child before it has reset them all.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) exec_child(program, args, env, setup, parent, report[1]);
  const int fork_error = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (fork_error != 0) {
    ::close(report[0]);
    return fork_error;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

}  // namespace

int spawn_clean(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  if (setup.parent_death_signal != 0 && !setup.controlling_terminal.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  if (setup.env) {
    for (const auto& e : *setup.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  char** env = setup.env ? envp.data() : environ;
  const char* program = setup.program.empty() ? args[0] : setup.program.c_str();
  if (setup.parent_death_signal != 0) return fork_clean(program, args.data(), env, setup, pid);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool session = !setup.controlling_terminal.empty();
  if (session) {
    // The child is a session leader by now: opening a terminal without O_NOCTTY makes it the
    // session's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, setup.controlling_terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  for (const auto& [from, to] : setup.dup2) posix_spawn_file_actions_adddup2(&actions, from, to);
  if (setup.stdin_from_dev_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Every signal, glibc's own two included: sigfillset leaves those out, and posix_spawn then
  // hands them to the child ignored, which survives exec like any ignored signal.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // The desktop ignores SIGPIPE, and that survives exec: give the child the defaults back.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  const int rc = setup.search_path ? posix_spawnp(&pid, program, &actions, &attr, args.data(), env)
                                   : posix_spawn(&pid, program, &actions, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

void reap_in_background(pid_t pid) {
  // A helper may run for as long as the user keeps it open (a file manager started in the
  // foreground): its waiter has a thread of its own.
  start_long_task([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

int spawn_and_reap(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  pid_t pid = -1;
  const int rc = spawn_clean(argv, setup, pid);
  if (rc == 0) reap_in_background(pid);
  return rc;
}

lumox::Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return lumox::fail("no program given");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return lumox::fail("argument holds a NUL byte");
  SpawnSetup setup;
  setup.stdin_from_dev_null = true;
  if (int rc = spawn_and_reap(argv, setup); rc != 0) return lumox::fail(lumox::os_error_text(rc));
  return {};
}

}  // namespace lumox::desktop::platform
