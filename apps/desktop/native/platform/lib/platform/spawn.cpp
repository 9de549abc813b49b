#include "lib/platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumox::desktop::platform {

int spawn_clean(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : setup.dup2) posix_spawn_file_actions_adddup2(&actions, from, to);
  if (setup.stdin_from_dev_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The desktop ignores SIGPIPE, and that survives exec: give the child the defaults back.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int rc = setup.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                                   : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

void reap_in_background(pid_t pid) {
  // Without a thread to spare the child stays a zombie until we exit, which is still better than
  // failing a start that has already happened.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

int spawn_and_reap(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  pid_t pid = -1;
  const int rc = spawn_clean(argv, setup, pid);
  if (rc == 0) reap_in_background(pid);
  return rc;
}

}  // namespace lumox::desktop::platform
