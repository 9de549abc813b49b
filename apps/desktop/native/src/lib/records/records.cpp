/*
 * Maps each record type to a Desc table of key and member-pointer pairs, and drives both reading
 * and writing from it with fold expressions over std::apply. read_record parses the body with
 * duplicate keys refused, then read_value walks the table. An object is matched by key, unknown
 * keys are ignored and every non-optional field must appear; an array must hold exactly one
 * element per field, in table order. write_value emits an ordered_json object whose keys follow
 * the table, and LUMOX_RECORD instantiates reading and defines to_ordered_json for each record.
 */
#include "lib/records/records.hpp"

#include <limits>
#include <tuple>
#include <type_traits>

#include "lib/records/json_reader.hpp"

namespace lumox::commands {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One table entry: the JSON key and a pointer to the member it fills, so a single tuple serves
// both reading and writing.
template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
  return {key, member};
}

// Tells which members may be absent from an object; only std::optional members pass the
// missing-field check.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The field tables, in declared order: the order of writing and of the array form.
template <class R>
struct Desc;

template <>
struct Desc<Version> {
  // Quoted in every error text for this record, e.g. "missing field `core` of struct Version".
  static constexpr const char* name = "struct Version";
  static constexpr auto fields = std::make_tuple(field("name", &Version::name), field("version", &Version::version),
                                                 field("core", &Version::core));
};
template <>
struct Desc<ModelInfo> {
  static constexpr const char* name = "struct ModelInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &ModelInfo::name), field("size", &ModelInfo::size),
                      field("family", &ModelInfo::family), field("provider", &ModelInfo::provider));
};
template <>
struct Desc<ToolStatus> {
  static constexpr const char* name = "struct ToolStatus";
  static constexpr auto fields =
      std::make_tuple(field("name", &ToolStatus::name), field("binary", &ToolStatus::binary),
                      field("installed", &ToolStatus::installed), field("version", &ToolStatus::version),
                      field("icon", &ToolStatus::icon), field("description", &ToolStatus::description));
};
template <>
struct Desc<Project> {
  static constexpr const char* name = "struct Project";
  static constexpr auto fields =
      std::make_tuple(field("id", &Project::id), field("name", &Project::name), field("slug", &Project::slug),
                      field("description", &Project::description), field("instructions", &Project::instructions),
                      field("knowledge", &Project::knowledge), field("color", &Project::color),
                      field("created_at", &Project::created_at), field("updated_at", &Project::updated_at));
};
template <>
struct Desc<Skill> {
  static constexpr const char* name = "struct Skill";
  static constexpr auto fields =
      std::make_tuple(field("id", &Skill::id), field("name", &Skill::name), field("description", &Skill::description),
                      field("source", &Skill::source), field("source_kind", &Skill::source_kind),
                      field("version", &Skill::version), field("installed_at", &Skill::installed_at));
};
template <>
struct Desc<Message> {
  static constexpr const char* name = "struct Message";
  static constexpr auto fields = std::make_tuple(field("role", &Message::role), field("content", &Message::content));
};
template <>
struct Desc<Chat> {
  static constexpr const char* name = "struct Chat";
  static constexpr auto fields =
      std::make_tuple(field("id", &Chat::id), field("title", &Chat::title), field("created_at", &Chat::created_at),
                      field("model", &Chat::model), field("messages", &Chat::messages));
};
template <>
struct Desc<ChatSummary> {
  static constexpr const char* name = "struct ChatSummary";
  static constexpr auto fields =
      std::make_tuple(field("id", &ChatSummary::id), field("title", &ChatSummary::title),
                      field("created_at", &ChatSummary::created_at), field("model", &ChatSummary::model));
};
template <>
struct Desc<SecretStatus> {
  static constexpr const char* name = "struct SecretStatus";
  static constexpr auto fields = std::make_tuple(field("set", &SecretStatus::set), field("hint", &SecretStatus::hint),
                                                 field("from_env", &SecretStatus::from_env));
};
template <>
struct Desc<SecretsStatus> {
  static constexpr const char* name = "struct SecretsStatus";
  static constexpr auto fields =
      std::make_tuple(field("anthropic", &SecretsStatus::anthropic), field("openai", &SecretsStatus::openai),
                      field("gemini", &SecretsStatus::gemini));
};
template <>
struct Desc<PathResp> {
  static constexpr const char* name = "struct PathResp";
  static constexpr auto fields = std::make_tuple(field("path", &PathResp::path));
};

// Declared ahead so the optional and vector overloads below can recurse into records, as Chat does
// for its list of Message.
template <class R>
Result<void> read_value(const json& j, R& out);

Result<void> read_value(const json& j, std::string& out) {
  if (!j.is_string()) return fail("invalid type: expected a string");
  out = j.get_ref<const std::string&>();
  return {};
}
Result<void> read_value(const json& j, bool& out) {
  if (!j.is_boolean()) return fail("invalid type: expected a boolean");
  out = j.get<bool>();
  return {};
}
// The library parses non-negative integers as unsigned, negative ones as signed and anything with
// a fraction, an exponent or beyond 64 bits as a float: the JSON type tells the range apart.
Result<void> read_value(const json& j, std::uint64_t& out) {
  // Only the unsigned JSON type passes, so -1, 1.0 and 1e3 are all refused for a u64.
  if (j.type() != json::value_t::number_unsigned) return fail("invalid type: expected u64");
  out = j.get<std::uint64_t>();
  return {};
}
Result<void> read_value(const json& j, std::int64_t& out) {
  if (j.type() == json::value_t::number_integer) {
    out = j.get<std::int64_t>();
    return {};
  }
  // A non-negative number arrives as unsigned, so it is accepted only up to INT64_MAX:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  if (j.type() == json::value_t::number_unsigned &&
      j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return {};
  }
  return fail("invalid type: expected i64");
}
template <class T>
Result<void> read_value(const json& j, std::optional<T>& out) {
  // JSON null clears the optional; any other value must read as T, and out is left unchanged when
  // it does not.
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  auto r = read_value(j, value);
  if (!r) return r;
  out = std::move(value);
  return {};
}
template <class T>
Result<void> read_value(const json& j, std::vector<T>& out) {
  if (!j.is_array()) return fail("invalid type: expected a sequence");
  // Earlier contents are dropped; on a failing element the vector keeps the elements read before
  // it.
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    auto r = read_value(item, value);
    if (!r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

template <class R>
Result<void> read_value(const json& j, R& out) {
  constexpr auto& fields = Desc<R>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  const std::string name = Desc<R>::name;
  Result<void> result;
  if (j.is_object()) {
    // seen[i] marks that the i-th table field appeared; index walks the table in step with the
    // fold, so it starts again at zero for each key.
    bool seen[count] = {};
    // Named references rather than a structured binding: clang before 16 cannot capture a
    // binding in the lambdas below, and the fuzzing build compiles this file with clang.
    for (const auto& item : j.items()) {
      const std::string& key = item.key();
      const json& value = item.value();
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // result is checked first, so after one failure the rest of the fold does
                  // nothing; a key matching no field is skipped without error.
                  if (result && key == f.key) {
                    seen[index] = true;
                    auto r = read_value(value, out.*(f.member));
                    // Wraps the inner message with the key and record, e.g. "invalid type:
                    // expected u64 for `size` of struct ModelInfo".
                    if (!r) result = fail(r.error().message + " for `" + f.key + "` of " + name);
                  }
                  ++index;
                }(),
                ...);
          },
          fields);
      if (!result) return result;
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::decay_t<decltype(out.*(f.member))>;
                // An absent optional field keeps whatever out already held, which is nullopt when
                // out was value-initialised as read_record and the overloads above do.
                if (result && !seen[index] && !is_optional<M>::value)
                  result = fail(std::string("missing field `") + f.key + "` of " + name);
                ++index;
              }(),
              ...);
        },
        fields);
    return result;
  }
  if (j.is_array()) {
    // The array form is positional: ["a","b","c"] reads as a Version with name, version and core
    // in table order, while two or four elements fail.
    if (j.size() != count)
      return fail("invalid length " + std::to_string(j.size()) + ", expected " + name + " with " +
                  std::to_string(count) + " elements");
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (result) {
                  auto r = read_value(j[index], out.*(f.member));
                  if (!r) result = fail(r.error().message + " for `" + f.key + "` of " + name);
                }
                ++index;
              }(),
              ...);
        },
        fields);
    return result;
  }
  // Strings, numbers, booleans and null cannot stand for a record.
  return fail("invalid type: expected " + name);
}

ojson write_value(const std::string& v) { return ojson(v); }
ojson write_value(bool v) { return ojson(v); }
ojson write_value(std::uint64_t v) { return ojson(v); }
ojson write_value(std::int64_t v) { return ojson(v); }
template <class R>
ojson write_value(const R& record);
template <class T>
ojson write_value(const std::optional<T>& v) {
  // An absent optional is written as null rather than omitted, so every key of the table is
  // present in the output.
  return v ? write_value(*v) : ojson(nullptr);
}
template <class T>
ojson write_value(const std::vector<T>& list) {
  auto out = ojson::array();
  for (const auto& item : list) out.push_back(write_value(item));
  return out;
}
template <class R>
ojson write_value(const R& record) {
  auto out = ojson::object();
  // ordered_json keeps insertion order, so the comma fold writes keys exactly in table order.
  std::apply([&](const auto&... f) { ((out[f.key] = write_value(record.*(f.member))), ...); }, Desc<R>::fields);
  return out;
}

}  // namespace

template <class T>
Result<T> read_record(std::string_view body) {
  // Duplicate keys are refused here, before any field is matched, so a field of an object can
  // never be read twice.
  auto doc = parse_json_document(body, DuplicateKeys::Refuse);
  if (!doc) return std::move(doc).error();
  // Value-initialised so optional fields start empty and numbers at zero before the reply fills
  // them.
  T value{};
  auto r = read_value(*doc, value);
  if (!r) return std::move(r).error();
  return value;
}

// `T` is a type given as a template argument, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LUMOX_RECORD(T)                                                          \
  template Result<T> read_record<T>(std::string_view);                           \
  template Result<std::vector<T>> read_record<std::vector<T>>(std::string_view); \
  ojson to_ordered_json(const T& v) { return write_value(v); }
// NOLINTEND(bugprone-macro-parentheses)

LUMOX_RECORD(Version)
LUMOX_RECORD(ModelInfo)
LUMOX_RECORD(ToolStatus)
LUMOX_RECORD(Project)
LUMOX_RECORD(Skill)
LUMOX_RECORD(Message)
LUMOX_RECORD(Chat)
LUMOX_RECORD(ChatSummary)
LUMOX_RECORD(SecretStatus)
LUMOX_RECORD(SecretsStatus)
LUMOX_RECORD(PathResp)

#undef LUMOX_RECORD

}  // namespace lumox::commands
