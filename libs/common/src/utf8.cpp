#include "lumox/utf8.hpp"

#include <cstring>

namespace lumox {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the longest prefix of `p[0, n)` made only of complete, well-formed characters. It
// stops at the first byte that starts an ill-formed sequence or a character cut off by the end,
// which the byte-wise path then handles; everything before it can be copied as one run.
std::size_t well_formed_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: test eight bytes at a time for a set high bit.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;

    const unsigned char b = p[i];
    std::size_t length = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      return i;
    }
    if (n - i < length || p[i + 1] < lower || p[i + 1] > upper) return i;
    for (std::size_t k = 2; k < length; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += length;
  }
  return i;
}

}  // namespace

void Utf8Decoder::step(unsigned char b, std::size_t& i, std::string& out) {
  if (needed_ == 0) {
    ++i;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      return;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed_ = 2;
      if (b == 0xE0) lower_ = 0xA0;
      if (b == 0xED) upper_ = 0x9F;  // UTF-16 surrogates are not characters
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed_ = 3;
      if (b == 0xF0) lower_ = 0x90;
      if (b == 0xF4) upper_ = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      return;
    }
    pending_.assign(1, static_cast<char>(b));
    return;
  }
  if (b < lower_ || b > upper_) {
    // The sequence so far is a maximal ill-formed subpart; this byte starts afresh, so it is not
    // consumed here.
    out += kReplacement;
    pending_.clear();
    needed_ = 0;
    return;
  }
  ++i;
  lower_ = 0x80;
  upper_ = 0xBF;
  pending_.push_back(static_cast<char>(b));
  if (--needed_ == 0) {
    out += pending_;
    pending_.clear();
  }
}

std::string Utf8Decoder::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  // Each ill-formed byte can grow to the three bytes of U+FFFD; well-formed text keeps its size.
  out.reserve(pending_.size() + n);
  std::size_t i = 0;
  while (i < n) {
    if (needed_ == 0) {
      const std::size_t run = well_formed_prefix(p + i, n - i);
      out.append(bytes.data() + i, run);
      i += run;
      if (i == n) break;
    }
    step(p[i], i, out);
  }
  return out;
}

std::string Utf8Decoder::finish() {
  if (needed_ == 0) return {};
  pending_.clear();
  needed_ = 0;
  return std::string(kReplacement);
}

std::size_t utf8_char_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
  if (length == 0 || bytes.size() < length) return 0;
  return well_formed_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), length) == length ? length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  return well_formed_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == bytes.size();
}

std::string to_utf8_lossy(std::string_view bytes) {
  Utf8Decoder decoder;
  // Two statements: the operands of + may be evaluated in either order, and finish() must see
  // what feed() left over.
  std::string text = decoder.feed(bytes);
  text += decoder.finish();
  return text;
}

std::string to_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::u32string to_code_points_lossy(std::string_view bytes) {
  const std::string text = to_utf8_lossy(bytes);
  std::u32string out;
  out.reserve(text.size());
  // The text is well-formed now, so each lead byte gives its length and the payload bits.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace lumox
