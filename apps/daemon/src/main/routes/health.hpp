// Handlers that need no data: the liveness probe and the daemon's identity.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::routes {

// GET /health: 200 "ok" in plain text.
http::Reply handle_health();
// GET /version: the `Version` record {"name":"lumoxd","version":V,"core":V}, V being the version the
// daemon was built with (LUMOX_VERSION).
http::Reply handle_version();

}  // namespace lumox::routes
