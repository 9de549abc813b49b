#include "main/http/workspace_guard.hpp"

#if __has_include("db/paths.hpp")
#include "db/paths.hpp"
#define LUMOX_HAVE_DB_PATHS 1
#endif

namespace lumox::http {

std::optional<Reply> workspace_guard(std::string_view ws) {
#ifdef LUMOX_HAVE_DB_PATHS
  const bool ok = lumox::db::check_workspace_id(ws);
#else
  const bool ok = !(ws.empty() || ws == "." || ws == ".." || ws.find('/') != std::string_view::npos ||
                    ws.find('\0') != std::string_view::npos);
#endif
  if (ok) return std::nullopt;
  return text_reply(400, "invalid workspace id");
}

}  // namespace lumox::http
