/*
 * Lets through any id that lumox::is_valid_workspace_id accepts, otherwise gives a 400 text reply.
 */
#include "main/http/workspace_guard.hpp"

#include "lumox/workspace_id.hpp"

namespace lumox::http {

std::optional<Reply> workspace_guard(std::string_view ws) {
  if (lumox::is_valid_workspace_id(ws)) return std::nullopt;
  return text_reply(400, "invalid workspace id");
}

}  // namespace lumox::http
