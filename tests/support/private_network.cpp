/*
 * Moves the process into a new network namespace and brings its loopback interface up. As root
 * this needs only `CLONE_NEWNET`; other users also get a user namespace mapping just their own
 * ids. The interface is raised through ioctl on a throwaway datagram socket, and the result is
 * empty text or the reason for the first failure.
 */
#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lumox::test {
namespace {

std::string os_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string enter_private_network() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return os_failure("unshare(CLONE_NEWNET)");
  } else {
    // Without root a network namespace needs a user namespace that owns it. Mapping only our own
    // ids keeps every file's owner as it is seen outside.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Both flags go in one call so the new user namespace owns the new network namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return os_failure("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    // setgroups is denied first, as the kernel requires before an unprivileged gid_map write.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return os_failure("mapping the user namespace's ids");
  }
  // The socket only serves as a handle for the interface ioctls.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_failure("socket");
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes keeps the terminating zero left by value-initialisation.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps every other flag.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The failure text is built before close, while errno still holds the ioctl's error.
  std::string failure = up ? "" : os_failure("bringing up lo");
  ::close(fd);
  return failure;
}

}  // namespace lumox::test
