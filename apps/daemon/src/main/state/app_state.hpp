// The state handed to every route handler. Copies are cheap (two reference counts and a small
// function) and all copies share the one connection cache, the one outgoing HTTP client made at
// start and the server's blocking pool.
#pragma once

#include <functional>
#include <memory>

namespace lumox::db {
class ConnectionCache;
}
namespace lumox::net {
class HttpClient;
}

namespace lumox {

struct AppState {
  std::shared_ptr<lumox::db::ConnectionCache> cache;
  std::shared_ptr<lumox::net::HttpClient> http;
  // Hands blocking work that outlives its request (storing a streamed reply) to the server's
  // blocking pool. Empty where no server runs: such work then runs on the thread at hand.
  std::function<void(std::function<void()>)> run_blocking = nullptr;
};

}  // namespace lumox
