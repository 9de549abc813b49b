#include "lib/shell/page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "lib/shell/bridge_source.hpp"
#include "lib/shell/flow_control.hpp"

namespace lumox::desktop::shell {

std::string bridge_script(std::string_view token) {
  // The page's share of the output's pacing, handed over as the bridge starts.
  const nlohmann::json flow_control = {{"ackBatch", flow::kAckBatch}};
  std::string s = "(";
  s += kBridgeSource;
  s += ")(";
  s += nlohmann::json(std::string(token)).dump();
  s += ',';
  s += flow_control.dump();
#ifdef LUMOX_TEST_SEAMS
  s += ",true";
#else
  s += ",false";
#endif
  s += ");\n";
  return s;
}

}  // namespace lumox::desktop::shell
