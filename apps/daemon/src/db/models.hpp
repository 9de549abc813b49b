// The records that rows of a workspace database become. Their JSON forms are written elsewhere;
// an optional field is a column that may hold NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The rows of the three lists as the store reads them in place: the texts point into SQLite's
// memory and stay valid only while the visitor that was handed the row runs.
struct ProjectRow {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> slug;
  std::optional<std::string_view> description;
  std::optional<std::string_view> instructions;
  std::optional<std::string_view> knowledge;
  std::optional<std::string_view> color;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
};

struct ChatSummaryRow {
  std::string_view id;
  std::optional<std::string_view> project_id;
  std::string_view title;
  std::string_view model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct SkillRow {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> description;
  std::string_view source;
  std::string_view source_kind;
  std::optional<std::string_view> version;
  std::int64_t installed_at = 0;
};

}  // namespace lumox::db
