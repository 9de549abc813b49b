// Unicode helpers shared by the store and the routes: White_Space trimming and iteration by scalar
// value. ICU supplies the character properties; UTF-8 validation is lumox/utf8.hpp's.
#pragma once

#include <string>
#include <string_view>

namespace lumox::db {

// Removes characters with the Unicode White_Space property from both ends. Invalid UTF-8 at an
// end is kept as it is.
std::string_view trim_unicode_whitespace(std::string_view text);

// The last `count` Unicode scalar values of a valid UTF-8 text (all of it when shorter).
std::string_view last_scalars(std::string_view text, std::size_t count);

}  // namespace lumox::db
