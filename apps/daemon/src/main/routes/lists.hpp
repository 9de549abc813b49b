// The names under which the workspace lists are kept once rendered, and the answer from a kept
// list that is still current.
#pragma once

#include <optional>
#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::routes {

inline constexpr const char* kChatList = "chats";
inline constexpr const char* kProjectList = "projects";
inline constexpr const char* kSkillList = "skills";

// The list reply of the workspace when its text is kept and known to be current without waiting
// for anything (see db::WorkspaceDb::kept): the same reply the list's handler would give. Never
// opens a workspace, never renders; std::nullopt sends the request to the handler.
std::optional<http::Reply> kept_list(const AppState& state, const std::string& ws, const std::string& name);

}  // namespace lumox::routes
