// The daemon's runtime and listener, without Asio in sight: main.cpp and the tests use this.
//
// Threads: a fixed set of I/O threads runs the accept loop and every connection (parsing,
// routing's pre-handler steps, writing); a separate pool runs the handlers, which may block on
// SQLite, files, git or child processes. An I/O thread never waits for a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lumox/result.hpp"
#include "main/http/router.hpp"

namespace lumox::http {

class Runtime {
 public:
  // Starts the I/O threads and the blocking pool. Throws std::system_error when the system
  // refuses them.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on an I/O thread and waits. A failure of `task` is returned; after a success the
  // runtime serves for ever and this never returns.
  Result<void> block_on(std::function<Result<void>()> task);

  // Stops the I/O threads and waits for them (tests end a runtime this way before its listener).
  void stop();

  // Runs `fn` on the blocking pool.
  void spawn_blocking(std::function<void()> fn);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// How long a connection may spend on each kind of read before it is closed, and how long a write
// may make no progress. A handler, and a reply stream with its keep-alive, take as long as they
// take; a client that stops reading what it is sent loses its connection after `write`. Over
// HTTP/2, `idle` runs while no stream is open, `head` plus `body` bound the time from a stream's
// first header to its whole request, and `write` also bounds how long a stream's reply may wait
// for the client's flow-control window.
struct Deadlines {
  std::chrono::milliseconds idle{30000};    // from the end of a reply (or the accept) to the next byte
  std::chrono::milliseconds head{30000};    // from a request's first byte to the end of its head
  std::chrono::milliseconds body{30000};    // the whole request body
  std::chrono::milliseconds linger{30000};  // the drain of what a client still sends after an early reply
  std::chrono::milliseconds write{30000};   // a write, or a reply waiting to be sent, without progress
};

class Listener {
 public:
  // Binds 127.0.0.1:port (address reuse on, backlog kListenBacklog). The failure's text is the system's,
  // as in "Address already in use (os error 98)".
  static Result<std::unique_ptr<Listener>> bind(Runtime& runtime, std::uint16_t port);
  ~Listener();

  // The port the system gave (differs from the one asked for when that was 0).
  std::uint16_t local_port() const;

  // Starts the accept loop; every connection is served through `router`, which must outlive it.
  void serve(std::shared_ptr<const Router> router, Deadlines deadlines = {});

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::uint16_t kDefaultPort = 47821;
inline constexpr int kListenBacklog = 4096;

// The listening port from the value of LUMOXD_PORT: an optional "+" and one or more ASCII digits
// (leading zeros allowed) spelling at most 65535; anything else, or no value, gives 47821.
std::uint16_t port_from_env_value(const char* value);

}  // namespace lumox::http
