/*
 * Reads a command's named arguments from a borrowed JSON body. lookup checks that the body is an
 * object and finds the key. Each typed getter then checks the JSON type and range, and mismatch
 * wraps every failure in the "invalid args" text. describe_unexpected and float_text name the
 * offending value. Arguments keeps only a view and a reference, so the command text and the body
 * must outlive it.
 */
#include "lib/commands/arguments.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace lumox::commands {

namespace {

// E.g. a 5 where text was wanted gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// NaN and infinities get fixed words. Whole values below 1e16 print with one decimal: 80 gives
// "80.0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  if (d == std::trunc(d) && std::fabs(d) < 1e16) {
    (void)std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  // Shortest text that reads back as the same number.
  for (int precision = 1; precision <= 17; ++precision) {
    (void)std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    // Precision rises from 1 until the text reads back to the same double: 0.1 stops at "0.1", and
    // 1e20 stops at "1e+20".
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string text = buf;
  // A whole value of 1e16 or more that %g writes without an exponent, such as a 17-digit one,
  // still gets ".0" so it reads as a float.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// A string is re-dumped as JSON so its quotes and escapes show, e.g. string "80"; every other
// value kind, such as binary, is called "bytes".
std::string describe_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " +
             nlohmann::json(value.get<std::string>()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

Error Arguments::mismatch(std::string_view key, std::string reason) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + std::move(reason));
}

Result<const nlohmann::json*> Arguments::lookup(std::string_view key, bool required) const {
  // A body that is not an object fails even an optional key.
  if (!body_.is_object()) {
    return mismatch(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                             " but the arguments are not a JSON object");
  }
  auto it = body_.find(key);
  if (it == body_.end()) {
    // An absent optional key is a successful null pointer, which callers treat as not given.
    if (!required) return static_cast<const nlohmann::json*>(nullptr);
    return mismatch(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return &*it;
}

Result<std::string> Arguments::text(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).error();
  const nlohmann::json& v = **found;
  if (!v.is_string()) return mismatch(key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::move(found).error();
  const nlohmann::json* v = *found;
  // An explicit null counts the same as an absent key.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return mismatch(key, invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).error();
  const nlohmann::json& v = **found;
  if (!v.is_array()) return mismatch(key, invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    // The first non-text element fails the whole list, naming that element rather than the array.
    if (!element.is_string()) return mismatch(key, invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<std::uint16_t> Arguments::count16(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).error();
  const nlohmann::json& v = **found;
  // The reader keeps the number's written form: 80.0 and 8e1 are floats, not integers.
  if (v.type() == nlohmann::json::value_t::number_unsigned) {
    // 70000 gives "invalid value: integer `70000`, expected u16"; 80.0 falls to the last line as
    // "invalid type: floating point `80.0`, expected u16".
    if (v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    return mismatch(key, "invalid value: " + describe_unexpected(v) + ", expected u16");
  }
  // Negative numbers arrive as number_integer, so -1 fails here as an invalid value rather than an
  // invalid type.
  if (v.type() == nlohmann::json::value_t::number_integer) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    return mismatch(key, "invalid value: " + describe_unexpected(v) + ", expected u16");
  }
  return mismatch(key, invalid_type(v, "u16"));
}

Result<nlohmann::json> Arguments::value(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).error();
  // Returns a copy, so the caller holds nothing that borrows from the body.
  return **found;
}

}  // namespace lumox::commands
