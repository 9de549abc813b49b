// The length of UTF-8 text as a web page counts it: in UTF-16 code units, the unit of a script
// string's `length`.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumox {

// Counts each byte on its own: a continuation byte adds nothing, the lead byte of a four-byte
// character (outside the Basic Multilingual Plane, two units in UTF-16) adds two, any other byte
// one. Well-formed text gives its exact UTF-16 length, and because no byte depends on its
// neighbours, the lengths of the pieces of text cut anywhere add up to the length of the whole.
inline std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    units += static_cast<std::size_t>((c & 0xC0) != 0x80) + static_cast<std::size_t>(c >= 0xF0);
  }
  return units;
}

}  // namespace lumox
