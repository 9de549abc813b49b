// Skill routes: list, install, removal.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::records {
// Only declared here; the install handler takes it by reference, so callers that build the body
// include its full definition themselves.
struct InstallSkill;
}  // namespace lumox::records

namespace lumox::routes {

http::Reply handle_list_skills(const AppState& state, const std::string& ws);
http::Reply handle_install_skill(const AppState& state, const std::string& ws, const records::InstallSkill& body);
http::Reply handle_delete_skill(const AppState& state, const std::string& ws, const std::string& id);

}  // namespace lumox::routes
