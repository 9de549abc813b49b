#include "lib/terminal/utf8_decoder.hpp"

namespace lumox::terminal {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string Utf8Decoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(pending_.size() + bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed_ == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        continue;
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
        continue;
      }
      pending_.assign(1, static_cast<char>(b));
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The sequence so far is a maximal ill-formed subpart; this byte starts afresh, so it is not
      // consumed here.
      out += kReplacement;
      pending_.clear();
      needed_ = 0;
      continue;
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
  return out;
}

std::string Utf8Decoder::finish() {
  if (needed_ == 0) return {};
  pending_.clear();
  needed_ = 0;
  return std::string(kReplacement);
}

bool is_valid_utf8(std::string_view text) {
  Utf8Decoder decoder;
  return decoder.feed(text) == text && decoder.finish().empty();
}

std::string decode_lossy(std::string_view bytes) {
  Utf8Decoder decoder;
  // Two statements: the operands of + may be evaluated in either order, and finish() must see
  // what feed() left over.
  std::string text = decoder.feed(bytes);
  text += decoder.finish();
  return text;
}

}  // namespace lumox::terminal
