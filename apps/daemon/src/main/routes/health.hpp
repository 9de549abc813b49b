// Handlers that need no data: the liveness probe and the daemon's identity.
#pragma once

#include <string>

#include "main/app_state.hpp"
#include "main/http/message.hpp"

namespace lumox::routes {

// GET /health: 200 "ok" in plain text.
http::Reply handle_health();
// GET /version: the `Version` record {"name":"lumoxd","version":"0.0.2","core":"0.0.2"}.
http::Reply handle_version();

}  // namespace lumox::routes
