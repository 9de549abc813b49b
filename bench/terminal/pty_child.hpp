// The benchmarks' own terminal child, without any of the desktop's code: a pseudo-terminal whose
// child runs one shell command, for the bare measurements the desktop is compared with.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace lumox::bench {

struct PtyChild {
  int master = -1;
  pid_t pid = -1;

  // Waits for the child and closes the master.
  void finish() {
    if (master >= 0) ::close(master);
    master = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Starts `/bin/sh -c script` as a session leader on a new terminal of 80 by 24.
inline PtyChild start_pty_child(const std::string& script) {
  PtyChild c;
  c.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.master < 0 || ::grantpt(c.master) != 0 || ::unlockpt(c.master) != 0) std::abort();
  char name[128];
  if (::ptsname_r(c.master, name, sizeof name) != 0) std::abort();
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ::ioctl(c.master, TIOCSWINSZ, &ws);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::setsid();
    const int slave = ::open(name, O_RDWR);
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return c;
}

// Reads the master until the output ends (Linux answers EIO once the child side has closed).
template <class Sink>
void read_until_end(int master, char* buffer, std::size_t capacity, Sink&& sink) {
  for (;;) {
    const ssize_t n = ::read(master, buffer, capacity);
    if (n > 0) {
      sink(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace lumox::bench
