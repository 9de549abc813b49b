#include "main/routes/tools.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "main/records/records.hpp"
#include "main/records/writers.hpp"
#include "main/tools/catalogue.hpp"
#include "main/tools/probe.hpp"

namespace lumox::routes {

// The probes run one after another on the blocking pool that runs every handler; each program
// run is bounded by the probe's time limit, so a hanging tool delays this reply alone.
http::Reply handle_list_tools(const AppState&) {
  std::vector<records::ToolStatus> statuses;
  statuses.reserve(tools::kToolCatalogue.size());
  for (const auto& entry : tools::kToolCatalogue) {
    auto probe = tools::probe_tool(std::string(entry.binary));
    statuses.push_back({std::string(entry.name), std::string(entry.binary), probe.installed, std::move(probe.version),
                        std::string(entry.icon), std::string(entry.description)});
  }
  return http::json_reply(records::to_json_array(statuses));
}

http::Reply handle_probe_tool(const AppState&, const std::string& binary) {
  if (!tools::is_plain_program_name(binary)) return http::text_reply(400, "invalid tool name");
  auto probe = tools::probe_tool(binary);
  return http::json_reply(
      records::to_json(records::ToolStatus{binary, binary, probe.installed, std::move(probe.version), "", ""}));
}

}  // namespace lumox::routes
