// JSON writers of the reply records: keys in the record's order, every key present, an absent
// optional value as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/models.hpp"
#include "lumox/result.hpp"
#include "main/records/records.hpp"

namespace lumox::records {

nlohmann::ordered_json to_json(const Version& v);
nlohmann::ordered_json to_json(const ModelInfo& m);
nlohmann::ordered_json to_json(const ToolStatus& t);
nlohmann::ordered_json to_json(const SecretStatus& s);
nlohmann::ordered_json to_json(const SecretsStatus& s);
nlohmann::ordered_json to_json(const PathResp& p);

// The records that are rows of the workspace database.
nlohmann::ordered_json to_json(const db::Project& p);
nlohmann::ordered_json to_json(const db::Message& m);
nlohmann::ordered_json to_json(const db::ChatSummary& c);
nlohmann::ordered_json to_json(const db::Chat& c);
nlohmann::ordered_json to_json(const db::Skill& s);

// A JSON array of the records, in the given order.
template <class Range>
nlohmann::ordered_json to_json_array(const Range& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The compact text of a reply: no white space, control characters as the short escapes or
// lower-case "\u00xx", every other character as UTF-8. Text that is not UTF-8 makes it fail
// with the writer's message.
lumox::Result<std::string> write_compact(const nlohmann::ordered_json& value);

}  // namespace lumox::records
