/*
 * Turns project and chat rows into JSON objects whose keys come out in the order they are
 * assigned. Every optional column is written as an explicit null rather than left out. The full
 * chat form repeats the summary's six keys in the same order, then adds a messages array of role
 * and content pairs in the row's message order.
 */
#include "main/routes/row_json.hpp"

namespace lumox::routes {

namespace {

// An empty optional becomes JSON null and a filled one becomes its value, so clients can rely on
// every key being present.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const db::Project& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["slug"] = or_null(p.slug);
  out["description"] = or_null(p.description);
  out["instructions"] = or_null(p.instructions);
  out["knowledge"] = or_null(p.knowledge);
  out["color"] = or_null(p.color);
  out["created_at"] = p.created_at;
  out["updated_at"] = or_null(p.updated_at);
  return out;
}

nlohmann::ordered_json to_json(const db::ChatSummary& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = c.id;
  out["project_id"] = or_null(c.project_id);
  out["title"] = c.title;
  out["model"] = c.model;
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  return out;
}

nlohmann::ordered_json to_json(const db::Chat& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = c.id;
  out["project_id"] = or_null(c.project_id);
  out["title"] = c.title;
  out["model"] = c.model;
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  // Only role and content are written for each message; any other field a message carries does not
  // reach the reply.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& m : c.messages) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["role"] = m.role;
    entry["content"] = m.content;
    messages.push_back(std::move(entry));
  }
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace lumox::routes
