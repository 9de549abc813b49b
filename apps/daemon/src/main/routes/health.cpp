/*
 * Answers the liveness probe with plain text and builds the version reply as ordered JSON, with
 * version and core both from one build constant.
 */
#include "main/routes/health.hpp"

#include <nlohmann/json.hpp>

#include "lumox/build_info.hpp"

namespace lumox::routes {

http::Reply handle_health() { return http::text_reply(200, "ok"); }

http::Reply handle_version() {
  nlohmann::ordered_json v;
  v["name"] = "lumoxd";
  v["version"] = std::string(build_info::kVersion);
  v["core"] = std::string(build_info::kVersion);
  return http::json_reply(v);
}

}  // namespace lumox::routes
