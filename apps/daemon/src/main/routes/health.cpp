#include "main/routes/health.hpp"

#include <nlohmann/json.hpp>

namespace lumox::routes {

http::Reply handle_health() { return http::text_reply(200, "ok"); }

http::Reply handle_version() {
  nlohmann::ordered_json v;
  v["name"] = "lumoxd";
  v["version"] = "0.0.2";
  v["core"] = "0.0.2";
  return http::json_reply(v);
}

}  // namespace lumox::routes
