// The daemon's 23 routes on 15 paths, in the order that fixes each path's `allow` header.
#pragma once

#include <vector>

#include "main/http/router.hpp"
#include "main/state/app_state.hpp"

namespace lumox::routes {

std::vector<http::Route> route_table();

http::Router make_router(AppState state);

}  // namespace lumox::routes
