// A stricter JSON front door than the library's parser alone: the desktop's readers refuse what
// the library would quietly accept (a byte-order mark, a NUL that ends the input early, a repeated
// key whose last value wins) and cap nesting so that no reply can exhaust the stack.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

enum class DuplicateKeys { Refuse, LastWins };

// One JSON document: white space may stand around the value, nothing else may follow it.
// The error text describes what was wrong; callers usually replace it with their own.
Result<nlohmann::json> parse_json_document(std::string_view text, DuplicateKeys duplicates);

}  // namespace lumox::commands
