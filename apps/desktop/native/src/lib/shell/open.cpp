/*
 * Hands URLs and folders to xdg-open as a detached child process, after checking the URL scheme or
 * the folder path. spawn_detached starts the program with default signal handling, standard input
 * from /dev/null and no descriptor above 2, then a detached thread waits so the child is reaped
 * when it ends.
 */
#include "lib/shell/open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace lumox::desktop::shell {

bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

lumox::Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return lumox::fail("no program given");
  // A NUL would cut the argument short once passed as a C string, so it is refused instead.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return lumox::fail("argument holds a NUL byte");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The desktop ignores SIGPIPE, and that survives exec: give the child the defaults back.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error are inherited; every descriptor from 3 up is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0] and reports failure as an error number in rc, not in
  // errno.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return lumox::fail(fmt::format("{} (os error {})", std::strerror(rc), rc));

  std::thread([pid] {
    int status = 0;
    // Retries only when interrupted; the exit status is read and discarded.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

lumox::Result<void> open_url(std::string_view url) {
  if (!openable_url(url)) return lumox::fail(fmt::format("Not allowed to open url {}", url));
  return spawn_detached({"xdg-open", std::string(url)});
}

lumox::Result<void> open_folder(std::string_view path) {
  std::string p(path);
  struct stat st {};
  // Only an absolute path naming an existing directory, after stat follows any symlink, is opened.
  if (p.empty() || p[0] != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return lumox::fail(fmt::format("not an existing folder: {}", path));
  return spawn_detached({"xdg-open", p});
}

}  // namespace lumox::desktop::shell
