/*
 * Checks and repairs UTF-8 one sequence at a time: utf8_sequence_length tests the bytes at a
 * position against the well-formed ranges and reports how far an ill-formed run reaches. Both the
 * validity check and the lossy copy walk the text with it, so they agree on what is bad. Trimming
 * instead decodes with ICU and tests its White_Space property.
 */
#include "main/records/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumox::records {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& bad_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  bad_length = 1;
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  // Only the second byte has a narrowed range; the later continuation bytes always allow 0x80 to
  // 0xBF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0 the second byte must be at least A0, which rules out overlong three-byte forms: E0
    // 80 80 fails at once with bad_length 1.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // keeps surrogates out
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Leads 80 to C1 and F5 to FF start no sequence, and bad_length stays 1.
    return 0;
  }

  std::size_t i = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    if (i >= bytes.size() || byte(i) < lo || byte(i) > hi) {
      // Counts the lead and the continuation bytes that were valid: for E2 82 41, the 82 passes
      // and the 41 fails, giving 2, so one replacement covers E2 82 and the walk resumes at 41.
      bad_length = i - at;
      return 0;
    }
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the walk always moves forward.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // A negative c is ICU's sign of an ill-formed sequence; trimming stops there instead of
    // skipping it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // Stepping back is bounded by begin, so the two scans never cross and end - begin is never
    // negative.
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace lumox::records
