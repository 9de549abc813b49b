// Strict reader of JSON records.
//
// nlohmann's parser keeps the last of two repeated keys, reports no position for a wrong type and
// knows nothing of a record's array form, so request bodies (and the few records read from files
// and providers) go through this small hand-written reader instead. It reads straight into the
// record, described by a `Schema` specialisation, and stops at the first fault, so a body of the
// wrong shape is refused before anything after the fault is looked at.
//
// Declaring a record:
//
//   template <> struct Schema<NewProject> {
//     static constexpr std::string_view name = "NewProject";
//     static constexpr std::array fields{field<&NewProject::name>("name")};
//   };
//
// The field's C++ type decides how its value is read: `std::string` (a required string),
// `std::optional<std::string>` (a string or null, may be absent), `TriStateText` (absent, null or
// a string), `std::uint64_t` (a required non-negative integer), a record with its own Schema, or
// a `std::vector` of such records. The order of `fields` is the order of the array form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lumox/result.hpp"
#include "main/records/records.hpp"

namespace lumox::records {

// Why a body was refused.
struct BodyError {
  // True when the bytes are not JSON at all (the 400 class); false when they are JSON of the
  // wrong shape for the record (the 422 class).
  bool malformed = false;
  // Where inside the value a wrong shape was found ("name", "[0]", "models[1].size"); empty when
  // the fault is not inside a field, and always empty for malformed bytes.
  std::string field_path;
  // The fault, ending in " at line L column C".
  std::string message;
};

// The refusal as one text: "field_path: message", or the message alone.
std::string to_text(const BodyError& error);

// What may follow the JSON value. Request bodies ignore whatever follows it; files and provider
// replies allow only white space.
enum class Trailing { ignored, whitespace_only };

template <class Record>
struct Schema;  // specialised for every record that can be read

namespace reader {

// The byte cursor with the reader's position, nesting depth, current field path and first
// failure. Records are read by the templates below; the token work lives in json_reader.cpp.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips white space and gives the next byte without taking it; nullopt at the end.
  std::optional<char> peek();
  void take() { ++pos_; }
  bool at_end_after_space();

  // Objects and arrays: entering counts one nesting level, refused past the depth limit.
  bool enter();
  void leave() { --depth_; }

  // A string token at the cursor (the opening quote not yet taken), unescaped.
  bool read_string(std::string& out);
  // Any well-formed value, thrown away.
  bool skip_value();
  // Reads a value and describes it for an "invalid type" message ("integer `5`", "map").
  bool describe_value(std::string& found);

  // Typed values.
  bool read_text(std::string& out);
  bool read_optional_text(std::optional<std::string>& out);
  bool read_tri_state(TriStateText& out);
  bool read_u64(std::uint64_t& out);

  // Structure of a member list: after the opening bracket or a member, expects a comma or the
  // closing bracket. Gives true with `more` set when another member follows.
  bool next_member(char close, bool first, bool& more);

  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_segment();

  bool fail_syntax(std::string_view message);
  bool fail_shape(std::string_view message);
  bool failed() const { return error_.has_value(); }
  BodyError take_error() { return std::move(*error_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> path_;
  std::optional<BodyError> error_;

  bool read_number(std::string& token, bool& integral);
  bool read_literal(std::string_view word);
  bool read_hex4(unsigned& value);
  std::string position(std::size_t stop) const;
};

template <class Record>
struct Field {
  std::string_view key;
  bool required;       // the object form must name it
  bool may_end_array;  // the array form may stop before it
  bool (*read)(Cursor&, Record&);
};

template <auto Member>
struct member_of;
template <class R, class T, T R::*M>
struct member_of<M> {
  using record = R;
  using type = T;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class Record>
bool read_record(Cursor& c, Record& out);

template <class Element>
bool read_list(Cursor& c, std::vector<Element>& out) {
  auto next = c.peek();
  if (!next) return c.fail_syntax("EOF while parsing a value");
  if (*next != '[') {
    std::string found;
    if (!c.describe_value(found)) return false;
    return c.fail_shape("invalid type: " + found + ", expected a sequence");
  }
  if (!c.enter()) return false;
  c.take();
  bool first = true;
  for (;;) {
    bool more = false;
    if (!c.next_member(']', first, more)) return false;
    if (!more) break;
    c.push_index(out.size());
    Element element{};
    if (!read_record(c, element)) return false;
    c.pop_segment();
    out.push_back(std::move(element));
    first = false;
  }
  c.leave();
  return true;
}

}  // namespace reader

// A field of a record's Schema; see the top of this file.
template <auto Member>
constexpr reader::Field<typename reader::member_of<Member>::record> field(std::string_view key,
                                                                          bool may_end_array = false) {
  using R = typename reader::member_of<Member>::record;
  using T = typename reader::member_of<Member>::type;
  if constexpr (std::is_same_v<T, std::string>) {
    return {key, true, may_end_array, [](reader::Cursor& c, R& r) { return c.read_text(r.*Member); }};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return {key, false, may_end_array, [](reader::Cursor& c, R& r) { return c.read_optional_text(r.*Member); }};
  } else if constexpr (std::is_same_v<T, TriStateText>) {
    return {key, false, true, [](reader::Cursor& c, R& r) { return c.read_tri_state(r.*Member); }};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {key, true, may_end_array, [](reader::Cursor& c, R& r) { return c.read_u64(r.*Member); }};
  } else if constexpr (reader::is_vector<T>::value) {
    return {key, true, may_end_array, [](reader::Cursor& c, R& r) { return reader::read_list(c, r.*Member); }};
  } else {
    return {key, true, may_end_array, [](reader::Cursor& c, R& r) { return reader::read_record(c, r.*Member); }};
  }
}

namespace reader {

std::string array_form_text(std::string_view name, std::size_t fields);

template <class Record>
bool read_record(Cursor& c, Record& out) {
  constexpr auto& fields = Schema<Record>::fields;
  constexpr std::size_t count = fields.size();
  const std::string expecting = "struct " + std::string(Schema<Record>::name);

  auto next = c.peek();
  if (!next) return c.fail_syntax("EOF while parsing a value");

  if (*next == '{') {
    if (!c.enter()) return false;
    c.take();
    std::array<bool, count> seen{};
    bool first = true;
    for (;;) {
      bool more = false;
      if (!c.next_member('}', first, more)) return false;
      if (!more) break;
      first = false;
      auto quote = c.peek();
      if (!quote) return c.fail_syntax("EOF while parsing an object");
      if (*quote != '"') return c.fail_syntax("key must be a string");
      std::string key;
      if (!c.read_string(key)) return false;
      auto colon = c.peek();
      if (!colon) return c.fail_syntax("EOF while parsing an object");
      if (*colon != ':') return c.fail_syntax("expected `:`");
      c.take();
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].key == key) index = i;
      }
      if (index == count) {
        if (!c.skip_value()) return false;
        continue;
      }
      if (seen[index]) return c.fail_shape("duplicate field `" + key + "`");
      seen[index] = true;
      c.push_key(key);
      if (!fields[index].read(c, out)) return false;
      c.pop_segment();
    }
    c.leave();
    for (std::size_t i = 0; i < count; ++i) {
      if (fields[i].required && !seen[i]) {
        return c.fail_shape("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return true;
  }

  if (*next == '[') {
    if (!c.enter()) return false;
    c.take();
    for (std::size_t i = 0; i < count; ++i) {
      bool more = false;
      if (!c.next_member(']', i == 0, more)) return false;
      if (!more) {
        if (!fields[i].may_end_array) {
          return c.fail_shape("invalid length " + std::to_string(i) + ", expected " +
                              array_form_text(Schema<Record>::name, count));
        }
        c.leave();
        return true;
      }
      c.push_index(i);
      if (!fields[i].read(c, out)) return false;
      c.pop_segment();
    }
    auto close = c.peek();
    if (!close) return c.fail_syntax("EOF while parsing a list");
    if (*close != ']') return c.fail_syntax("trailing characters");
    c.take();
    c.leave();
    return true;
  }

  std::string found;
  if (!c.describe_value(found)) return false;
  return c.fail_shape("invalid type: " + found + ", expected " + expecting);
}

}  // namespace reader

// Reads one record from the bytes of a JSON text.
//
// The value is first checked for well-formedness as a whole, so that malformed text anywhere in
// it (nesting past the depth limit included) is refused as malformed even when a wrong shape
// stands before it; only then is it read into the record.
template <class Record>
std::variant<Record, BodyError> read_json(std::string_view bytes, Trailing trailing) {
  reader::Cursor syntax(bytes);
  if (!syntax.skip_value()) return syntax.take_error();
  if (trailing == Trailing::whitespace_only && !syntax.at_end_after_space()) {
    syntax.fail_syntax("trailing characters");
    return syntax.take_error();
  }
  reader::Cursor cursor(bytes);
  Record record{};
  if (!reader::read_record(cursor, record)) return cursor.take_error();
  return record;
}

// Reads a request body: one JSON value, whatever follows it not examined.
template <class Record>
std::variant<Record, BodyError> read_body(std::string_view bytes) {
  return read_json<Record>(bytes, Trailing::ignored);
}

// Reads the query string of GET /models (empty or absent when the URI has none). The message of
// a refusal has no prefix; the router adds it.
lumox::Result<ModelsQuery> read_models_query(std::optional<std::string_view> query);

// ---- Schemas of the request records ----

template <>
struct Schema<NewProject> {
  static constexpr std::string_view name = "NewProject";
  static constexpr std::array fields{field<&NewProject::name>("name")};
};

template <>
struct Schema<ProjectUpdate> {
  static constexpr std::string_view name = "ProjectUpdate";
  static constexpr std::array fields{
      field<&ProjectUpdate::name>("name"),
      field<&ProjectUpdate::slug>("slug"),
      field<&ProjectUpdate::description>("description"),
      field<&ProjectUpdate::instructions>("instructions"),
      field<&ProjectUpdate::knowledge>("knowledge"),
      field<&ProjectUpdate::color>("color"),
  };
};

template <>
struct Schema<NewChat> {
  static constexpr std::string_view name = "NewChat";
  static constexpr std::array fields{
      field<&NewChat::model>("model"),
      field<&NewChat::project_id>("project_id", /*may_end_array=*/true),
  };
};

template <>
struct Schema<ChatPatch> {
  static constexpr std::string_view name = "ChatPatch";
  static constexpr std::array fields{
      field<&ChatPatch::model>("model"),
      field<&ChatPatch::title>("title"),
  };
};

template <>
struct Schema<SendMessage> {
  static constexpr std::string_view name = "SendMessage";
  static constexpr std::array fields{field<&SendMessage::content>("content")};
};

template <>
struct Schema<InstallSkill> {
  static constexpr std::string_view name = "InstallSkill";
  static constexpr std::array fields{field<&InstallSkill::source>("source")};
};

template <>
struct Schema<SecretsUpdate> {
  static constexpr std::string_view name = "SecretsUpdate";
  static constexpr std::array fields{
      field<&SecretsUpdate::anthropic_api_key>("anthropic_api_key"),
      field<&SecretsUpdate::openai_api_key>("openai_api_key"),
      field<&SecretsUpdate::gemini_api_key>("gemini_api_key"),
  };
};

}  // namespace lumox::records
