// Agent tool routes: the catalogue with probe results, and one tool's probe.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::routes {

http::Reply handle_list_tools(const AppState& state);
http::Reply handle_probe_tool(const AppState& state, const std::string& binary);

}  // namespace lumox::routes
