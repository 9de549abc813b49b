// The daemon's 23 routes on 15 paths, in the order that fixes each path's `allow` header.
#pragma once

#include <vector>

#include "main/app_state.hpp"
#include "main/http/router.hpp"

namespace lumox::routes {

std::vector<http::Route> route_table();

http::Router make_router(AppState state);

}  // namespace lumox::routes
