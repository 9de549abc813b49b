// The desktop's own typed copies of the records the daemon answers. Replies are read strictly
// (every needed field present and of its type, no repeated key, nothing after the value) and
// written back canonically (declared field order, absent optional fields as null), so what the
// front end receives does not depend on the daemon's exact output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

struct Version {
  std::string name;
  std::string version;
  std::string core;
};

struct ModelInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string family;
  std::string provider;
};

struct ToolStatus {
  std::string name;
  std::string binary;
  bool installed = false;
  std::optional<std::string> version;
  std::string icon;
  std::string description;
};

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  std::optional<std::string> knowledge;
  std::optional<std::string> color;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
};

struct Skill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string source;
  std::string source_kind;
  std::optional<std::string> version;
  std::int64_t installed_at = 0;
};

struct Message {
  std::string role;
  std::string content;
};

struct Chat {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  std::string model;
  std::vector<Message> messages;
};

struct ChatSummary {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  std::string model;
};

struct SecretStatus {
  bool set = false;
  std::optional<std::string> hint;
  bool from_env = false;
};

struct SecretsStatus {
  SecretStatus anthropic;
  SecretStatus openai;
  SecretStatus gemini;
};

struct PathResp {
  std::string path;
};

// Reads one reply body into T, a record above or a std::vector of one. The error text describes
// the fault (naming the record as "struct Version" and so on); the daemon client shows its own
// decode text instead.
template <class T>
Result<T> read_record(std::string_view body);

// The canonical JSON of a record or a list of records, keys in declared order.
nlohmann::ordered_json to_ordered_json(const Version&);
nlohmann::ordered_json to_ordered_json(const ModelInfo&);
nlohmann::ordered_json to_ordered_json(const ToolStatus&);
nlohmann::ordered_json to_ordered_json(const Project&);
nlohmann::ordered_json to_ordered_json(const Skill&);
nlohmann::ordered_json to_ordered_json(const Message&);
nlohmann::ordered_json to_ordered_json(const Chat&);
nlohmann::ordered_json to_ordered_json(const ChatSummary&);
nlohmann::ordered_json to_ordered_json(const SecretStatus&);
nlohmann::ordered_json to_ordered_json(const SecretsStatus&);
nlohmann::ordered_json to_ordered_json(const PathResp&);

template <class T>
nlohmann::ordered_json to_ordered_json(const std::vector<T>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : list) out.push_back(to_ordered_json(item));
  return out;
}

// Compact text of the canonical JSON, as the front end receives it.
template <class T>
std::string write_record(const T& value) {
  return to_ordered_json(value).dump();
}

}  // namespace lumox::commands
