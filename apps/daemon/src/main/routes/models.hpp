// The model list.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::records {
struct ModelsQuery;
}  // namespace lumox::records

namespace lumox::routes {

http::Reply handle_models(const AppState& state, records::ModelsQuery query);

}  // namespace lumox::routes
