// The check in front of every route under /workspaces/:ws/: a workspace id that is not one plain
// folder name is refused before any query or body is read and before any path is formed.
#pragma once

#include <optional>
#include <string_view>

#include "main/http/message.hpp"

namespace lumox::http {

// std::nullopt when the id is accepted, else the 400 reply.
std::optional<Reply> workspace_guard(std::string_view ws);

}  // namespace lumox::http
