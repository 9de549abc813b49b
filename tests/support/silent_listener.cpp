/*
 * Provides a loopback TCP listener that never answers. In one mode a background thread accepts
 * every connection and keeps it open without writing anything. In the other mode the listener's
 * queue is filled with its own connections, so later connection attempts hang. The accept thread
 * and the public accepted and hang_up methods share the accepted list through the mutex, and a
 * pipe wakes the thread to stop it.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace lumox::test {
namespace {

// Port and address are converted to network byte order, as sockaddr_in requires.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Starts a connection to the port; true when it was made within `wait_ms`.
bool connects(int port, int& fd, int wait_ms) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = loopback(port);
  // A non-blocking connect to loopback can succeed at once. Otherwise EINPROGRESS means the
  // outcome comes through poll and SO_ERROR.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  // A timeout or a poll error counts as not connected. fd stays open for the caller either way.
  if (::poll(&p, 1, wait_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

SilentListener::SilentListener(Mode mode, int port) : mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed: " + std::to_string(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (mode_ == Mode::NeverAccepts) {
    // With a backlog of 0 the queue holds one connection; once it is full the system drops every
    // further connection request without an answer, and the caller's connect waits.
    if (::listen(fd_, 0) != 0) throw std::runtime_error("listen failed");
    // Connects filler sockets until one cannot be made within 200 ms, which shows the queue is
    // full. Every descriptor opened, including the last one, is kept so the destructor closes it.
    // After 16 successful connections the constructor gives up.
    for (int i = 0; i < 16; ++i) {
      int filler = -1;
      const bool made = connects(port_, filler, 200);
      if (filler >= 0) fillers_.push_back(filler);
      if (!made) return;
    }
    throw std::runtime_error("the listener's queue never filled");
  }
  if (::listen(fd_, 1024) != 0) throw std::runtime_error("listen failed");
  // The pipe exists only to wake the accept thread. A byte written to its write end makes poll
  // return so the thread can exit.
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { accept_loop(); });
}

SilentListener::~SilentListener() {
  if (thread_.joinable()) {
    char c = 0;
    (void)::write(stop_[1], &c, 1);
    thread_.join();
  }
  // Accepted connections are closed only after the thread has stopped, so no new descriptor is
  // added after hang_up runs.
  hang_up();
  for (int fd : fillers_) ::close(fd);
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
  ::close(fd_);
}

std::size_t SilentListener::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_count_;
}

void SilentListener::hang_up() {
  std::lock_guard lock(mutex_);
  for (int fd : accepted_) ::close(fd);
  accepted_.clear();
}

void SilentListener::accept_loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // EINTR restarts the wait. Any other poll error ends the thread quietly.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop signal wins even when a connection is pending at the same time.
    if (p[1].revents != 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example a peer that reset before it was taken, is skipped.
    if (c < 0) continue;
    std::lock_guard lock(mutex_);
    accepted_.push_back(c);
    // accepted_count_ keeps growing after hang_up clears the list, so it counts every connection
    // ever accepted.
    ++accepted_count_;
  }
}

}  // namespace lumox::test
