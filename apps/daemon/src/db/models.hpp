// The records that rows of a workspace database become. Their JSON forms are written elsewhere;
// an optional field is a column that may hold NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumox::db {

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  std::optional<std::string> knowledge;
  std::optional<std::string> color;
  std::int64_t created_at = 0;
  // NULL in rows written before the column existed.
  std::optional<std::int64_t> updated_at;

  bool operator==(const Project&) const = default;
};

// The columns that a project change may set; an absent field keeps the stored value.
struct ProjectFields {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  std::optional<std::string> knowledge;
  std::optional<std::string> color;
};

struct Message {
  std::string role;
  std::string content;

  bool operator==(const Message&) const = default;
};

struct ChatSummary {
  std::string id;
  std::optional<std::string> project_id;
  std::string title;
  std::string model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ChatSummary&) const = default;
};

struct Chat {
  std::string id;
  std::optional<std::string> project_id;
  std::string title;
  std::string model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<Message> messages;

  bool operator==(const Chat&) const = default;
};

struct Skill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string source;
  std::string source_kind;
  std::optional<std::string> version;
  std::int64_t installed_at = 0;

  bool operator==(const Skill&) const = default;
};

}  // namespace lumox::db
