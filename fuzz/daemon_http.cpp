// One connection to the daemon's server, as a client's bytes reach it: the input is everything
// the client sends before it closes its sending side. The bytes go through the same
// `serve_connection` as an accepted socket (HTTP/2 preface detection, the HTTP/1.1 parser, the
// router with the daemon's real route table, body reading, reply writing, the h2c session),
// over one end of a socket pair instead of a TCP socket.
//
// The handlers are stand-ins that echo what they were given (the chat stream route as a reply
// stream): the routes' own work (the store, child processes, providers) is not what is fuzzed
// here, and it must not run programs or write files for every input. /health and /version keep
// their real handlers, which need nothing. The state holds a connection cache as the daemon's
// does: the list routes look there for a reply kept from before without opening anything, and
// with no workspace ever opened they always go on to their stand-in.
//
// Besides crashes and sanitizer reports, these are faults: the connection still open once the
// client has finished sending and every reply has been read, or its descriptor not released.
// Allocations past the limit that scripts/fuzz.sh sets (-malloc_limit_mb) are faults too: a
// length announced by the client must never be reserved beyond the body limits.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "db/connection_cache.hpp"
#include "main/http/asio.hpp"
#include "main/routes/route_table.hpp"
#include "main/state/app_state.hpp"

namespace {

using namespace lumox::http;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine; a connection that outlives it is reported as never ending.
constexpr auto kDeadline = std::chrono::seconds(20);

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "daemon_http: %s\n", what);
  std::abort();
}

Reply echo(const PathParams& params, const Request& request) {
  nlohmann::ordered_json value = {{"method", request.method},       {"path", request.path},
                                  {"ws", params.get("ws")},         {"id", params.get("id")},
                                  {"binary", params.get("binary")}, {"body", request.body}};
  if (request.query) value["query"] = *request.query;
  // Text that is not UTF-8 makes this a 500, which exercises that path too.
  return json_reply(value);
}

// The reply stream of the chat route, standing in for a provider: the request body in two
// pieces (either may be empty), then the end.
struct EchoStream final : StreamBody {
  std::vector<std::string> pieces;
  explicit EchoStream(const std::string& body) {
    pieces.push_back(body.substr(body.size() / 2));
    pieces.push_back(body.substr(0, body.size() / 2));
  }
  void next(std::function<void(std::optional<std::string>)> deliver) override {
    if (pieces.empty()) return deliver(std::nullopt);
    std::string piece = std::move(pieces.back());
    pieces.pop_back();
    deliver(std::move(piece));
  }
  void cancel() override {}
};

struct Server {
  Runtime runtime;
  std::shared_ptr<const Router> router;

  Server() {
    std::vector<Route> routes = lumox::routes::route_table();
    for (Route& route : routes) {
      if (route.path == "/health" || route.path == "/version") continue;
      if (route.path.ends_with("/stream")) {
        route.run = [](const lumox::AppState&, const PathParams&, Request& request) {
          return event_stream_reply(std::make_shared<EchoStream>(request.body));
        };
        // Answered on the I/O thread: an HTTP/2 session ends at the client's end of input and
        // drops replies that come back from the pool later, so only this way does a stream
        // reply reach the HTTP/2 writer. The other stand-ins take the pool.
        route.blocking = false;
        continue;
      }
      route.run = [](const lumox::AppState&, const PathParams& params, Request& request) {
        return echo(params, request);
      };
    }
    lumox::AppState state;
    state.cache = std::make_shared<lumox::db::ConnectionCache>();
    router = std::make_shared<const Router>(std::move(state), std::move(routes));
  }
};

Server& server() {
  // Never destroyed: its threads would otherwise be stopped while libFuzzer exits.
  static Server* s = new Server;
  return *s;
}

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Sends `input`, then half-closes, and reads everything until the server closes its side.
// Gives false when the deadline passes first.
bool converse(int fd, std::string_view input, Clock::time_point deadline) {
  std::size_t sent = 0;
  bool send_open = true;
  char sink[16384];
  for (;;) {
    if (send_open && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      send_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (send_open ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) fault("poll failed");
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset by the server
    }
    if (send_open && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        send_open = false;  // the server stopped reading and closed
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fault("socketpair failed");
  const int server_fd = sv[0];

  Runtime::Impl& rt = s.runtime.impl();
  asio::io_context& shard = *rt.shards.front();
  std::promise<std::exception_ptr> served;
  auto finished = served.get_future();
  asio::post(shard, [&] {
    tcp::socket socket(shard);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), server_fd, ec);
    if (ec) fault("assigning the socket failed");
    asio::co_spawn(shard, serve_connection(std::move(socket), s.router, rt),
                   [&](std::exception_ptr e) { served.set_value(e); });
  });

  const auto deadline = Clock::now() + kDeadline;
  const bool ended = converse(sv[1], std::string_view(reinterpret_cast<const char*>(data), size), deadline);
  if (!ended) fault("the connection did not end after the client finished sending");
  if (finished.wait_until(deadline) != std::future_status::ready) fault("serving the connection never completed");
  if (std::exception_ptr e = finished.get()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "daemon_http: serving threw: %s\n", x.what());
      std::abort();
    }
  }
  // An HTTP/2 session outlives `serve_connection`; it must still let go of the descriptor.
  while (descriptor_open(server_fd)) {
    if (Clock::now() > deadline) fault("the connection's descriptor was never released");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::close(sv[1]);
  return 0;
}
