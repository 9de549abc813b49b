#include "main/records/writers.hpp"

#include "main/records/utf8.hpp"

namespace lumox::records {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

nlohmann::ordered_json optional_integer(const std::optional<std::int64_t>& value) {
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

nlohmann::ordered_json to_json(const db::Project& p) {
  nlohmann::ordered_json out;
  out["id"] = p.id;
  out["name"] = p.name;
  out["slug"] = optional_text(p.slug);
  out["description"] = optional_text(p.description);
  out["instructions"] = optional_text(p.instructions);
  out["knowledge"] = optional_text(p.knowledge);
  out["color"] = optional_text(p.color);
  out["created_at"] = p.created_at;
  out["updated_at"] = optional_integer(p.updated_at);
  return out;
}

nlohmann::ordered_json to_json(const db::Message& m) {
  nlohmann::ordered_json out;
  out["role"] = m.role;
  out["content"] = m.content;
  return out;
}

namespace {

// A chat and its list entry share their leading keys; both writers start from these.
template <class ChatRow>
nlohmann::ordered_json chat_head(const ChatRow& c) {
  nlohmann::ordered_json out;
  out["id"] = c.id;
  out["project_id"] = optional_text(c.project_id);
  out["title"] = c.title;
  out["model"] = c.model;
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const db::ChatSummary& c) { return chat_head(c); }

nlohmann::ordered_json to_json(const db::Chat& c) {
  nlohmann::ordered_json out = chat_head(c);
  out["messages"] = to_json_array(c.messages);
  return out;
}

nlohmann::ordered_json to_json(const db::Skill& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["name"] = s.name;
  out["description"] = optional_text(s.description);
  out["source"] = s.source;
  out["source_kind"] = s.source_kind;
  out["version"] = optional_text(s.version);
  out["installed_at"] = s.installed_at;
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
