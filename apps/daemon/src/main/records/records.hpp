// The daemon's request, query and reply records that are not rows of the workspace database.
// Request records are read by json_reader.hpp; reply records are written by writers.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumox::records {

// A key that can be left out, given as null, or given as text. The secrets update needs all
// three: it keeps a stored key that is left out, removes one given as null and replaces one
// given as text.
struct TriStateText {
  enum class State { absent, null, text };

  State state = State::absent;
  std::string text;  // meaningful only when state is State::text

  static TriStateText absent() { return {}; }
  static TriStateText null() { return {State::null, {}}; }
  static TriStateText of(std::string value) { return {State::text, std::move(value)}; }

  bool is_absent() const { return state == State::absent; }
  bool is_null() const { return state == State::null; }
  bool has_text() const { return state == State::text; }

  friend bool operator==(const TriStateText&, const TriStateText&) = default;
};

// ---- Request records (JSON bodies) ----
// Optional texts hold "not given" both for an absent key and for null.

struct NewProject {
  std::string name;
};

struct ProjectUpdate {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  std::optional<std::string> knowledge;
  std::optional<std::string> color;
};

struct NewChat {
  std::string model;
  std::optional<std::string> project_id;
};

struct ChatPatch {
  std::optional<std::string> model;
  std::optional<std::string> title;
};

struct SendMessage {
  std::string content;
};

struct InstallSkill {
  std::string source;
};

struct SecretsUpdate {
  TriStateText anthropic_api_key;
  TriStateText openai_api_key;
  TriStateText gemini_api_key;
};

// ---- Query record of GET /models ----

struct ModelsQuery {
  std::optional<std::string> workspace;  // an empty text is a given value
};

// ---- Reply records not stored in the database ----

struct Version {
  std::string name;
  std::string version;
  std::string core;
};

struct ModelInfo {
  std::string name;
  std::uint64_t size = 0;  // 0 for hosted models
  std::string family;
  std::string provider;
};

struct ToolStatus {
  std::string name;
  std::string binary;
  bool installed = false;
  std::optional<std::string> version;
  std::string icon;         // possibly empty, never null
  std::string description;  // possibly empty, never null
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

// A project's folder. The path's bytes need not be UTF-8; the writer replaces bad sequences.
struct PathResp {
  std::string path;
};

}  // namespace lumox::records
