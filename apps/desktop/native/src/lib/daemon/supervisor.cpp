#include "lib/daemon/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/daemon/output.hpp"
#include "lib/deeplink/relay.hpp"
#include "lib/log/log.hpp"
#include "lib/platform/worker_pool.hpp"

namespace lumox::desktop::daemon {
namespace {

// The probe looks at the daemon's default port whatever LUMOXD_PORT says: a desktop started
// with another port in its environment starts a daemon of its own.
constexpr std::uint16_t kProbePort = 47821;
constexpr int kProbeTimeoutMs = 200;

bool daemon_answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kProbePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kProbeTimeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

// Probes for a daemon and starts one when none answers. `relay_here`: this thread relays the
// daemon's output until the daemon ends; otherwise a thread of its own does.
void start_daemon(const shell::AppHandle& app, bool relay_here) {
  if (daemon_answers()) return;

  auto path = platform::companion_path("lumoxd");
  if (!path) {
    log::error("lumoxd sidecar missing from the bundle: {}", path.error().message);
    return;
  }
  auto spawned = platform::Child::spawn(*path, {});
  if (!spawned) {
    log::error("failed to spawn lumoxd sidecar: {}", spawned.error().message);
    return;
  }
  {
    auto& handle = app.state<DaemonHandle>();
    std::lock_guard lock(handle.mu);
    handle.child = std::move(spawned->child);
    // An exit that began while the daemon was being started found nothing to kill.
    if (handle.exiting) handle.child->kill();
  }
  if (relay_here) forward_daemon_output(spawned->events);
  else platform::start_long_task([events = spawned->events] { forward_daemon_output(events); });
}

}  // namespace

void app_setup(const shell::AppHandle& app) {
  deeplink::subscribe(app);
  // The probe and the start run on a thread of their own, not on the window's: starting the
  // daemon forks the desktop, by then a large process, which holds the forking thread for tens of
  // milliseconds (hundreds on a loaded machine), just when the window's thread has to answer the
  // page's process as it starts. That thread stays until the daemon ends, relaying its output:
  // the daemon's parent-death signal belongs to the thread that started it, which therefore must
  // not end first.
  if (platform::run_on_own_thread([app] { start_daemon(app, true); })) return;
  start_daemon(app, false);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested && event.kind != shell::RunEventKind::Exit) return;
  auto& handle = app.state<DaemonHandle>();
  std::lock_guard lock(handle.mu);
  handle.exiting = true;
  if (auto child = std::move(handle.child)) child->kill();
}

}  // namespace lumox::desktop::daemon
