#include "main/records/json_text.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lumox/utf8.hpp"

namespace lumox::records {

namespace {

// Bytes that a JSON string cannot carry as they are.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void JsonText::string(std::string_view text) {
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = lumox::utf8_char_length(text.substr(i, 4));
      if (n == 0) return fail(text);
      i += n;
      continue;
    }
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    out_.append(text.data() + run, i - run);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
    run = ++i;
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

void JsonText::integer(std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonText::fail(std::string_view text) {
  if (failed_) return;
  failed_ = true;
  // The library's own message, so that a reply that cannot be written reads as it always has;
  // it depends on the one text alone.
  try {
    (void)nlohmann::json(std::string(text)).dump();
    failure_ = "invalid UTF-8";
  } catch (const nlohmann::json::exception& e) {
    failure_ = e.what();
  }
}

}  // namespace lumox::records
