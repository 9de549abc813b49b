// Decoding of a command's named arguments from the call's JSON object, by exact key, with the
// argument error texts the front end sees: "invalid args `{key}` for command `{cmd}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

class Arguments {
 public:
  // `body` is the call's arguments as delivered; anything but an object fails every lookup.
  Arguments(std::string_view command, const nlohmann::json& body) : command_(command), body_(body) {}

  // A JSON string, taken unchanged; null and every other type are refused.
  Result<std::string> text(std::string_view key) const;
  // A JSON string; absent or null mean not given.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // A JSON array of strings, possibly empty.
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // A JSON integer from 0 to 65535 (no fraction, no exponent).
  Result<std::uint16_t> count16(std::string_view key) const;
  // Any JSON value, null included, passed on unchanged; only absence is refused.
  Result<nlohmann::json> value(std::string_view key) const;

 private:
  Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;
  Error mismatch(std::string_view key, std::string reason) const;

  std::string_view command_;
  const nlohmann::json& body_;
};

// How the JSON reader names a value it did not expect, as in "integer `1`" or "string \"80\"".
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace lumox::commands
