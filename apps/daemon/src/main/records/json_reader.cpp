/*
 * Carries out the token work of the strict JSON reader whose record templates sit in the header: a
 * Cursor walks a string_view by byte offset, peek skips white space, and each read method takes
 * one token and returns false after recording a failure. Only the first failure is kept; a syntax
 * failure gets a position one byte past the cursor, a shape failure gets the cursor's position and
 * the dotted path built from the pushed key and index segments. describe_value reads a value of
 * the wrong type so that the shape message can name it. The query string of GET /models is decoded
 * separately, outside the Cursor.
 */
#include "main/records/json_reader.hpp"

#include <algorithm>
#include <charconv>

#include "lumox/utf8.hpp"

namespace lumox::records {

namespace {

// Deeper nesting is refused as malformed, so that a hostile body cannot exhaust the stack of the
// recursive reader.
constexpr int kDepthLimit = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point as one to four UTF-8 bytes; 0xE9 gives 0xC3 0xA9. read_string passes only
// values up to 0x10FFFF and never a lone surrogate, so the four-byte branch stays within range.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string to_text(const BodyError& error) {
  if (error.field_path.empty()) return error.message;
  return error.field_path + ": " + error.message;
}

namespace reader {

// ("NewChat", 2) gives "struct NewChat with 2 elements"; a count of 1 gives the singular
// "element".
std::string array_form_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Leaves pos_ on the non-space byte it returns, so the take or read method that follows starts
// exactly at that token.
std::optional<char> Cursor::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

bool Cursor::at_end_after_space() { return !peek().has_value(); }

// depth_ counts containers that are open right now; at 128 open levels the next one is refused.
// Each successful container read pairs this with leave.
bool Cursor::enter() {
  if (depth_ >= kDepthLimit) return fail_syntax("recursion limit exceeded");
  ++depth_;
  return true;
}

void Cursor::push_key(std::string_view key) { path_.emplace_back(key); }
void Cursor::push_index(std::size_t index) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal added to a temporary string.
  std::string segment = "[";
  segment += std::to_string(index);
  segment += ']';
  path_.push_back(std::move(segment));
}
void Cursor::pop_segment() { path_.pop_back(); }

// Line counted from 1; the column is the number of bytes of that line read so far, the byte at
// which reading stopped included.
std::string Cursor::position(std::size_t stop) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n' && i + 1 < stop) {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(stop - line_start);
}

bool Cursor::fail_syntax(std::string_view message) {
  // A syntax fault lies in the byte being examined, so that byte counts.
  if (!error_) error_ = BodyError{true, {}, std::string(message) + position(std::min(pos_ + 1, text_.size()))};
  return false;
}

bool Cursor::fail_shape(std::string_view message) {
  if (!error_) {
    std::string path;
    for (const auto& segment : path_) {
      // Keys are joined with dots and index segments are attached directly: "models", "[1]",
      // "size" become "models[1].size".
      if (!path.empty() && segment.front() != '[') path += '.';
      path += segment;
    }
    // A shape fault is found once its token has been read, so the position is the last byte
    // taken rather than the next one.
    error_ = BodyError{false, std::move(path), std::string(message) + position(pos_)};
  }
  return false;
}

// Reads exactly four hex digits, in either case, and leaves pos_ after the last one; "00e9" gives
// 0xE9.
bool Cursor::read_hex4(unsigned& value) {
  value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string");
    const char c = text_[pos_];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail_syntax("invalid escape");
    }
    value = value * 16 + digit;
    ++pos_;
  }
  return true;
}

bool Cursor::read_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Raw bytes below 0x20 are refused; inside a string they must be written as escapes.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      // A non-ASCII byte starts a multi-byte sequence. A length of zero is refused, and any other
      // length is copied unchanged.
      const std::size_t n = lumox::utf8_char_length(text_.substr(pos_, 4));
      if (n == 0) return fail_syntax("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string");
    const char e = text_[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++pos_;
        unsigned code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) {
          // Steps back so that fail_syntax, which adds one byte, reports the last hex digit of the
          // escape.
          --pos_;
          return fail_syntax("lone trailing surrogate in hex escape");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail_syntax("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          unsigned low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            --pos_;
            return fail_syntax("lone leading surrogate in hex escape");
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        continue;  // pos_ already stands after the escape
      }
      default: return fail_syntax("invalid escape");
    }
    ++pos_;
  }
}

// Follows the JSON number grammar: an optional minus, then 0 or digits not starting with 0, an
// optional fraction and an optional exponent. "01" and "1.x" are refused, and "-" at the end of
// the text is an EOF error. The token keeps the raw text, and a fraction or exponent clears
// integral.
bool Cursor::read_number(std::string& token, bool& integral) {
  const std::size_t start = pos_;
  integral = true;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_syntax("invalid number");
  } else if (!digits()) {
    return fail_syntax("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
    if (!digits()) return fail_syntax("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
    if (!digits()) return fail_syntax("invalid number");
  }
  token.assign(text_.substr(start, pos_ - start));
  return true;
}

// Compares byte by byte: "tru" at the end gives an EOF error, "trux" gives "expected ident".
bool Cursor::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
    if (text_[pos_] != expected) return fail_syntax("expected ident");
    ++pos_;
  }
  return true;
}

// Pass first as true right after the opening bracket, where no comma is expected. "[1 2]" is
// refused for the missing comma and "[1,]" as a trailing comma. With more set, pos_ stands on the
// next member's first byte.
bool Cursor::next_member(char close, bool first, bool& more) {
  const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  auto c = peek();
  if (!c) return fail_syntax(eof);
  if (*c == close) {
    ++pos_;
    more = false;
    return true;
  }
  if (!first) {
    if (*c != ',') return fail_syntax(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    auto after = peek();
    if (!after) return fail_syntax(eof);
    if (*after == close) return fail_syntax("trailing comma");
  }
  more = true;
  return true;
}

// Checks syntax only; keys are read but never compared, so a repeated key is not refused here. It
// still counts depth, so read_json's first pass refuses nesting that is too deep.
bool Cursor::skip_value() {
  auto c = peek();
  if (!c) return fail_syntax("EOF while parsing a value");
  std::string scratch;
  switch (*c) {
    case '{': {
      if (!enter()) return false;
      ++pos_;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!next_member('}', first, more)) return false;
        if (!more) break;
        first = false;
        auto quote = peek();
        if (!quote) return fail_syntax("EOF while parsing an object");
        if (*quote != '"') return fail_syntax("key must be a string");
        if (!read_string(scratch)) return false;
        auto colon = peek();
        if (!colon) return fail_syntax("EOF while parsing an object");
        if (*colon != ':') return fail_syntax("expected `:`");
        ++pos_;
        if (!skip_value()) return false;
      }
      leave();
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!next_member(']', first, more)) return false;
        if (!more) break;
        first = false;
        if (!skip_value()) return false;
      }
      leave();
      return true;
    }
    case '"': return read_string(scratch);
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case 'n': return read_literal("null");
    default:
      if (*c == '-' || is_digit(*c)) {
        bool integral = false;
        return read_number(scratch, integral);
      }
      return fail_syntax("expected value");
  }
}

// Containers are only peeked at, because the caller fails at once. Scalars are read in full so
// that a syntax fault inside them is still reported as malformed.
bool Cursor::describe_value(std::string& found) {
  auto c = peek();
  if (!c) return fail_syntax("EOF while parsing a value");
  switch (*c) {
    case '{': found = "map"; return true;
    case '[': found = "sequence"; return true;
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      found = "string \"" + text + "\"";
      return true;
    }
    case 't': found = "boolean `true`"; return read_literal("true");
    case 'f': found = "boolean `false`"; return read_literal("false");
    case 'n': found = "null"; return read_literal("null");
    default:
      if (*c == '-' || is_digit(*c)) {
        std::string token;
        bool integral = false;
        if (!read_number(token, integral)) return false;
        found = (integral ? "integer `" : "floating point `") + token + "`";
        return true;
      }
      return fail_syntax("expected value");
  }
}

// A value of any other type is read only so that it can be named, then refused as a shape fault.
bool Cursor::read_text(std::string& out) {
  auto c = peek();
  if (!c) return fail_syntax("EOF while parsing a value");
  if (*c == '"') return read_string(out);
  std::string found;
  if (!describe_value(found)) return false;
  return fail_shape("invalid type: " + found + ", expected a string");
}

bool Cursor::read_optional_text(std::optional<std::string>& out) {
  auto c = peek();
  // A leading 'n' always commits to the null literal, so "nope" is a syntax fault rather than a
  // wrong type.
  if (c && *c == 'n') {
    out.reset();
    return read_literal("null");
  }
  std::string text;
  if (!read_text(text)) return false;
  out = std::move(text);
  return true;
}

bool Cursor::read_tri_state(TriStateText& out) {
  auto c = peek();
  if (c && *c == 'n') {
    out = TriStateText::null();
    return read_literal("null");
  }
  std::string text;
  if (!read_text(text)) return false;
  out = TriStateText::of(std::move(text));
  return true;
}

// "-0" is read as 0 and any other negative number is refused. "1.0" and "1e3" are refused as
// floating point. A value above the u64 maximum makes from_chars fail and is reported as an
// invalid value.
bool Cursor::read_u64(std::uint64_t& out) {
  auto c = peek();
  if (c && (*c == '-' || is_digit(*c))) {
    std::string token;
    bool integral = false;
    if (!read_number(token, integral)) return false;
    if (!integral) return fail_shape("invalid type: floating point `" + token + "`, expected u64");
    if (token == "-0") {
      out = 0;
      return true;
    }
    if (token.front() == '-') return fail_shape("invalid value: integer `" + token + "`, expected u64");
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (ec != std::errc() || end != token.data() + token.size()) {
      return fail_shape("invalid value: integer `" + token + "`, expected u64");
    }
    return true;
  }
  std::string found;
  if (!describe_value(found)) return false;
  return fail_shape("invalid type: " + found + ", expected u64");
}

}  // namespace reader

namespace {

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XY" the
// byte XY, a "%" without two hexadecimal digits stays as it is, and the bytes are then read as
// UTF-8 with bad sequences replaced.
std::string form_decode(std::string_view raw) {
  // Gives the value of one hex digit, or -1 for any other byte.
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // The raw bytes go through to_utf8_lossy, so the result is valid UTF-8 even when the escapes
  // produced bad bytes.
  return lumox::to_utf8_lossy(bytes);
}

}  // namespace

// Splits on '&' and skips empty pairs. Each name is decoded before it is compared, so
// "work%73pace" matches too. Names other than "workspace" are ignored, and a second "workspace"
// fails the whole query.
lumox::Result<ModelsQuery> read_models_query(std::optional<std::string_view> query) {
  ModelsQuery result;
  std::string_view rest = query.value_or(std::string_view{});
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    if (name != "workspace") continue;
    if (result.workspace) return lumox::fail("duplicate field `workspace`");
    // A pair without '=' sets an empty workspace; "workspace=x%2Fy" gives "x/y".
    result.workspace = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
  }
  return result;
}

}  // namespace lumox::records
