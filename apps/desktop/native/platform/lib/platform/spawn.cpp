#include "lib/platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/worker_pool.hpp"
#include "lumox/os_error.hpp"

extern char** environ;

namespace lumox::desktop::platform {

int spawn_clean(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  if (setup.env) {
    for (const auto& e : *setup.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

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

  char** env = setup.env ? envp.data() : environ;
  const char* program = setup.program.empty() ? args[0] : setup.program.c_str();
  const int rc = setup.search_path ? posix_spawnp(&pid, program, &actions, &attr, args.data(), env)
                                   : posix_spawn(&pid, program, &actions, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

void reap_in_background(pid_t pid) {
  workers().post([pid] {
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
