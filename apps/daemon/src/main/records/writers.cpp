/*
 * Turns reply records into JSON in two ways. Records that are not database rows become
 * ordered_json trees whose keys keep insertion order, and write_compact serializes them. Database
 * rows are streamed into a JsonText by the header's templates, and written returns that text or
 * the JsonText's failure as the Result's error.
 */
#include "main/records/writers.hpp"

#include <nlohmann/json.hpp>

#include "lumox/utf8.hpp"

namespace lumox::records {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  // A missing value becomes JSON null, so the key is still written.
  if (!value) return nullptr;
  return *value;
}

template <class Record>
nlohmann::ordered_json array_of(const std::vector<Record>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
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
  // The path is made UTF-8 first, so a folder name with bad bytes cannot make the later dump
  // throw.
  out["path"] = lumox::to_utf8_lossy(p.path);
  return out;
}

nlohmann::ordered_json to_json_array(const std::vector<Version>& items) { return array_of(items); }
nlohmann::ordered_json to_json_array(const std::vector<ModelInfo>& items) { return array_of(items); }
nlohmann::ordered_json to_json_array(const std::vector<ToolStatus>& items) { return array_of(items); }

void write_chat(JsonText& j, const db::Chat& c) {
  // The head leaves the object open, so the messages key and the closing brace can follow it.
  write_chat_head(j, c);
  j.raw(",\"messages\":");
  // JsonArray writes '[' when it is built, so it must come after the key text.
  JsonArray messages(j);
  for (const auto& m : c.messages) {
    messages.item();
    j.raw("{\"role\":");
    j.string(m.role);
    j.raw(",\"content\":");
    j.string(m.content);
    j.raw('}');
  }
  messages.close();
  j.raw('}');
}

namespace {

template <class Record, class Write>
lumox::Result<std::string> written(const Record& record, Write write) {
  JsonText j;
  write(j, record);
  // A bad string does not stop the writing; the failure is checked once, at the end, and the
  // partly written text is thrown away.
  if (j.failed()) return lumox::fail(j.failure());
  return std::move(j.text());
}

}  // namespace

lumox::Result<std::string> write_json(const db::Project& p) {
  return written(p, [](JsonText& j, const db::Project& r) { write_project(j, r); });
}
lumox::Result<std::string> write_json(const db::ChatSummary& c) {
  return written(c, [](JsonText& j, const db::ChatSummary& r) { write_chat_summary(j, r); });
}
// write_chat is an ordinary function and is passed as it is; the template writers are wrapped in
// lambdas so their row type is deduced.
lumox::Result<std::string> write_json(const db::Chat& c) { return written(c, write_chat); }
lumox::Result<std::string> write_json(const db::Skill& s) {
  return written(s, [](JsonText& j, const db::Skill& r) { write_skill(j, r); });
}

lumox::Result<std::string> write_compact(const nlohmann::ordered_json& value) {
  try {
    // With its default settings, the library's dump throws on a string that is not UTF-8; the
    // message is passed on as the failure.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return lumox::fail(e.what());
  }
}

}  // namespace lumox::records
