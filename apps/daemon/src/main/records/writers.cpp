#include "main/records/writers.hpp"

#include "main/records/utf8.hpp"

namespace lumox::records {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const Version& v) {
  nlohmann::ordered_json out;
  out["name"] = v.name;
  out["version"] = v.version;
  out["core"] = v.core;
  return out;
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json out;
  out["name"] = m.name;
  out["size"] = m.size;
  out["family"] = m.family;
  out["provider"] = m.provider;
  return out;
}

nlohmann::ordered_json to_json(const ToolStatus& t) {
  nlohmann::ordered_json out;
  out["name"] = t.name;
  out["binary"] = t.binary;
  out["installed"] = t.installed;
  out["version"] = optional_text(t.version);
  out["icon"] = t.icon;
  out["description"] = t.description;
  return out;
}

nlohmann::ordered_json to_json(const SecretStatus& s) {
  nlohmann::ordered_json out;
  out["set"] = s.set;
  out["hint"] = optional_text(s.hint);
  out["from_env"] = s.from_env;
  return out;
}

nlohmann::ordered_json to_json(const SecretsStatus& s) {
  nlohmann::ordered_json out;
  out["anthropic"] = to_json(s.anthropic);
  out["openai"] = to_json(s.openai);
  out["gemini"] = to_json(s.gemini);
  return out;
}

nlohmann::ordered_json to_json(const PathResp& p) {
  nlohmann::ordered_json out;
  out["path"] = to_utf8_lossy(p.path);
  return out;
}

lumox::Result<std::string> write_compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return lumox::fail(e.what());
  }
}

}  // namespace lumox::records
