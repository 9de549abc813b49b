#include "lib/assets/lossy_utf8.hpp"

namespace lumox::desktop::assets {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The length of a sequence led by `lead` and the allowed range of its second byte; 0 for a
// byte that cannot start one.
struct Lead {
  int length;
  std::uint8_t lo;
  std::uint8_t hi;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is replaced as one unit and
    // decoding resumes at the byte that broke it.
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(lead.length) && i + n < bytes.size()) {
      std::uint8_t c = bytes[i + n];
      bool fits = n == 1 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++n;
    }
    if (n == static_cast<std::size_t>(lead.length)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

}  // namespace lumox::desktop::assets
