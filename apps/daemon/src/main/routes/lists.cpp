/*
 * Serves a workspace list from its kept text, using only a workspace the connection cache already
 * holds; any miss hands the request to the list's handler.
 */
#include "main/routes/lists.hpp"

#include "db/connection_cache.hpp"

namespace lumox::routes {

std::optional<http::Reply> kept_list(const AppState& state, const std::string& ws, const std::string& name) {
  auto db = state.cache->find(ws);
  if (!db) return std::nullopt;
  auto text = db->kept(name);
  if (!text) return std::nullopt;
  return http::json_text_reply(Result<std::shared_ptr<const SealedText>>(std::move(text)));
}

}  // namespace lumox::routes
