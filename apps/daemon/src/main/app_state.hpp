// The state handed to every route handler. Copies are cheap (two reference counts) and all copies
// share the one connection cache and the one outgoing HTTP client made at start.
#pragma once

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
};

}  // namespace lumox
