/*
 * Trims White_Space scalars from either end of a UTF-8 view and takes a suffix by scalar count,
 * walking code points with ICU's UTF-8 macros and returning views into the input without copying.
 */
#include "db/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace lumox::db {

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence yields a negative c, so trimming stops in front of invalid bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    // U8_PREV is bounded by begin, so the back walk never re-enters the trimmed front; for "  ab "
    // this gives begin 2, end 4 and "ab".
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view last_scalars(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t start = static_cast<std::int32_t>(text.size());
  for (std::size_t taken = 0; taken < count && start > 0; ++taken) {
    UChar32 c = 0;
    U8_PREV(s, 0, start, c);
  }
  return text.substr(static_cast<std::size_t>(start));
}

}  // namespace lumox::db
