// Secrets routes: which provider keys a workspace has, and setting them.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::records {
struct SecretsUpdate;
}  // namespace lumox::records

namespace lumox::routes {

http::Reply handle_get_secrets(const AppState& state, const std::string& ws);
http::Reply handle_put_secrets(const AppState& state, const std::string& ws, records::SecretsUpdate body);

}  // namespace lumox::routes
