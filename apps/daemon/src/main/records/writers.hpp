// JSON writers of the reply records: keys in the record's order, every key present, an absent
// optional value as null.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models.hpp"
#include "lumox/result.hpp"
#include "main/records/json_text.hpp"
#include "main/records/records.hpp"

namespace lumox::records {

nlohmann::ordered_json to_json(const Version& v);
nlohmann::ordered_json to_json(const ModelInfo& m);
nlohmann::ordered_json to_json(const ToolStatus& t);
nlohmann::ordered_json to_json(const SecretStatus& s);
nlohmann::ordered_json to_json(const SecretsStatus& s);
nlohmann::ordered_json to_json(const PathResp& p);

// The records that are rows of the workspace database, written straight from their fields (the
// owned records of the store, or the row views that a list reads in place) with the same bytes as
// `write_compact`. Each template takes any type with the record's field names.
template <class ProjectRow>
void write_project(JsonText& j, const ProjectRow& p) {
  j.raw("{\"id\":");
  j.string(p.id);
  j.raw(",\"name\":");
  j.string(p.name);
  j.raw(",\"slug\":");
  j.optional_string(p.slug);
  j.raw(",\"description\":");
  j.optional_string(p.description);
  j.raw(",\"instructions\":");
  j.optional_string(p.instructions);
  j.raw(",\"knowledge\":");
  j.optional_string(p.knowledge);
  j.raw(",\"color\":");
  j.optional_string(p.color);
  j.raw(",\"created_at\":");
  j.integer(p.created_at);
  j.raw(",\"updated_at\":");
  j.optional_integer(p.updated_at);
  j.raw('}');
}

// A chat and its list entry share their leading keys; the list entry ends after them.
template <class ChatRow>
void write_chat_head(JsonText& j, const ChatRow& c) {
  j.raw("{\"id\":");
  j.string(c.id);
  j.raw(",\"project_id\":");
  j.optional_string(c.project_id);
  j.raw(",\"title\":");
  j.string(c.title);
  j.raw(",\"model\":");
  j.string(c.model);
  j.raw(",\"created_at\":");
  j.integer(c.created_at);
  j.raw(",\"updated_at\":");
  j.integer(c.updated_at);
}

template <class ChatRow>
void write_chat_summary(JsonText& j, const ChatRow& c) {
  write_chat_head(j, c);
  j.raw('}');
}

void write_chat(JsonText& j, const db::Chat& c);

template <class SkillRow>
void write_skill(JsonText& j, const SkillRow& s) {
  j.raw("{\"id\":");
  j.string(s.id);
  j.raw(",\"name\":");
  j.string(s.name);
  j.raw(",\"description\":");
  j.optional_string(s.description);
  j.raw(",\"source\":");
  j.string(s.source);
  j.raw(",\"source_kind\":");
  j.string(s.source_kind);
  j.raw(",\"version\":");
  j.optional_string(s.version);
  j.raw(",\"installed_at\":");
  j.integer(s.installed_at);
  j.raw('}');
}

// A list reply's text: every row that `each` hands its visitor (a store walk such as
// `db::each_chat`), in that order, each written by `write`; the walk's or the writer's failure.
// `size_hint` is room to reserve, the size the same list had last time.
template <class Row, class Each, class Write>
lumox::Result<std::string> write_rows(Each each, Write write, std::size_t size_hint = 0);

// One stored record as a reply's text, or the writer's failure.
lumox::Result<std::string> write_json(const db::Project& p);
lumox::Result<std::string> write_json(const db::ChatSummary& c);
lumox::Result<std::string> write_json(const db::Chat& c);
lumox::Result<std::string> write_json(const db::Skill& s);

// Writes a JSON array element by element: made, it opens the array; `item` goes before each
// element and `close` ends it.
class JsonArray {
 public:
  explicit JsonArray(JsonText& j) : j_(j) { j_.raw('['); }
  void item() {
    if (!first_) j_.raw(',');
    first_ = false;
  }
  void close() { j_.raw(']'); }

 private:
  JsonText& j_;
  bool first_ = true;
};

template <class Row, class Each, class Write>
lumox::Result<std::string> write_rows(Each each, Write write, std::size_t size_hint) {
  JsonText j;
  // A little more than last time, so that a list that grew by a row is not copied to grow.
  if (size_hint > 0) j.reserve(size_hint + size_hint / 16 + 256);
  JsonArray list(j);
  auto walked = each([&](const Row& row) {
    list.item();
    write(j, row);
  });
  if (!walked) return std::move(walked).error();
  list.close();
  if (j.failed()) return lumox::fail(j.failure());
  return std::move(j.text());
}

// A JSON array of the records, in the given order.
nlohmann::ordered_json to_json_array(const std::vector<Version>& items);
nlohmann::ordered_json to_json_array(const std::vector<ModelInfo>& items);
nlohmann::ordered_json to_json_array(const std::vector<ToolStatus>& items);

// The compact text of a reply: no white space, control characters as the short escapes or
// lower-case "\u00xx", every other character as UTF-8. Text that is not UTF-8 makes it fail
// with the writer's message.
lumox::Result<std::string> write_compact(const nlohmann::ordered_json& value);

}  // namespace lumox::records
