// UTF-8 checks shared by the record reader, the writers and the tool probe.
#pragma once

#include <string>
#include <string_view>

namespace lumox::records {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the WHATWG and Unicode recommendation).
std::string to_utf8_lossy(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none starts there.
// When 0 is returned, `bad_length` holds how many bytes form the maximal ill-formed subpart.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& bad_length);

}  // namespace lumox::records

namespace lumox::records {

// The text with Unicode White_Space removed from both ends. The text must be valid UTF-8.
std::string trim_white_space(std::string_view text);

}  // namespace lumox::records
