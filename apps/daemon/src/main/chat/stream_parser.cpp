#include "main/chat/stream_parser.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "lumox/utf8.hpp"

namespace lumox::chat {

namespace {

using Json = nlohmann::json;

// What a JSON text holds at a few fixed places, found while the text is parsed and without
// building its value. A place is a path of object keys, where "0" also names the first element of
// an array, as in a JSON pointer. A key given twice counts by its last value, as it does when the
// value is built; a text that is not one valid JSON value (the same rules as building it) has no
// places at all.
template <std::size_t N>
class Picker final : public nlohmann::json_sax<Json> {
 public:
  struct Found {
    enum class Kind { absent, string, boolean, null, other };
    Kind kind = Kind::absent;
    std::string text;
    bool flag = false;

    const std::string* string() const { return kind == Kind::string ? &text : nullptr; }
  };

  explicit Picker(std::initializer_list<std::initializer_list<std::string_view>> places) {
    std::size_t i = 0;
    for (const auto& place : places) places_.at(i++).assign(place.begin(), place.end());
  }

  // False when the text is not one JSON value with nothing but white space around it.
  bool parse(std::string_view text) {
    reset();
    // The parser would stop at a NUL byte and accept what came before it.
    if (text.find('\0') != std::string_view::npos) return false;
    // Nearly every line is read by the quick scan; what it cannot be sure of (a number that must
    // be converted to be judged, a byte-order mark, anything malformed) goes to the full parser,
    // which decides.
    if (quick(text)) return true;
    reset();
    return Json::sax_parse(text.begin(), text.end(), this);
  }

  const Found& operator[](std::size_t place) const { return found_[place]; }

  // The parser's events; the quick scan makes the same calls in the same order.
  bool null() override { return scalar(Found::Kind::null, {}, false); }
  bool boolean(bool v) override { return scalar(Found::Kind::boolean, {}, v); }
  bool number_integer(number_integer_t) override { return scalar(Found::Kind::other, {}, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Found::Kind::other, {}, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Found::Kind::other, {}, false); }
  bool string(string_t& v) override { return scalar(Found::Kind::string, v, false); }
  bool binary(binary_t&) override { return scalar(Found::Kind::other, {}, false); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override { return key_of(k); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  void reset() {
    for (auto& f : found_) forget(f);
    frames_.clear();
  }

  // Empties a place but keeps the room of its text for the next line's value.
  static void forget(Found& f) {
    f.kind = Found::Kind::absent;
    f.text.clear();
    f.flag = false;
  }

  bool key_of(std::string_view k) {
    Frame& f = frames_.back();
    const std::size_t depth = frames_.size() - 1;
    f.element = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if ((f.within >> i & 1u) && places_[i][depth] == k) {
        f.element |= 1u << i;
        // A value that comes again replaces what the first one held here.
        forget(found_[i]);
      }
    }
    return true;
  }

  // Reads `text` as the parser does, for the JSON it is sure of: true only when the text is one
  // valid value, and then the events went to the places exactly as the parser's would; false
  // leaves the verdict (and the places) to the parser. Numbers other than short integers, which
  // the parser converts and refuses when out of range, are left to it.
  bool quick(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    bool high = false;  // bytes from 0x80 on were seen; they must form UTF-8
    const auto skip_space = [&] {
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    enum class Want { value, more, key } want = Want::value;
    for (;;) {
      skip_space();
      if (want == Want::key) {
        std::string_view k;
        if (p == end || *p != '"' || !quick_string(++p, end, k, high)) return false;
        key_of(k);
        skip_space();
        if (p == end || *p != ':') return false;
        ++p;
        want = Want::value;
        continue;
      }
      if (want == Want::more) {
        if (frames_.empty()) {
          if (p != end) return false;
          return !high || lumox::is_valid_utf8(text);
        }
        if (p == end) return false;
        const bool array = frames_.back().array;
        if (*p == ',') {
          ++p;
          want = array ? Want::value : Want::key;
        } else if (*p == (array ? ']' : '}')) {
          ++p;
          close();
        } else {
          return false;
        }
        continue;
      }
      if (p == end) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        ++p;
        open(c == '[');
        skip_space();
        if (p < end && *p == (c == '[' ? ']' : '}')) {
          ++p;
          close();
          want = Want::more;
        } else {
          want = c == '[' ? Want::value : Want::key;
        }
        continue;
      }
      if (c == '"') {
        std::string_view v;
        if (!quick_string(++p, end, v, high)) return false;
        scalar(Found::Kind::string, v, false);
      } else if (literal(p, end, "true")) {
        scalar(Found::Kind::boolean, {}, true);
      } else if (literal(p, end, "false")) {
        scalar(Found::Kind::boolean, {}, false);
      } else if (literal(p, end, "null")) {
        scalar(Found::Kind::null, {}, false);
      } else if (short_integer(p, end)) {
        scalar(Found::Kind::other, {}, false);
      } else {
        return false;
      }
      want = Want::more;
    }
  }

  static bool literal(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // An integer of at most 18 characters, which fits every integer type the parser reads into.
  static bool short_integer(const char*& p, const char* end) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q == end || *q < '0' || *q > '9') return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q < end && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    if (q - p > 18) return false;
    p = q;
    return true;
  }

  static bool hex4(const char*& p, const char* end, unsigned& out) {
    if (end - p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p++;
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4 | d;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The string whose opening quote is just before `p`, with its escapes resolved; `out` stays
  // valid until the next string is read. False where the parser must judge it.
  bool quick_string(const char*& p, const char* end, std::string_view& out, bool& high) {
    const char* start = p;
    {
      // The plain run in locals: through the references, every byte would store both again.
      const char* q = p;
      unsigned char any = 0;
      while (q < end && *q != '"' && *q != '\\') {
        const auto c = static_cast<unsigned char>(*q);
        if (c < 0x20) return false;
        any |= c;
        ++q;
      }
      if (any >= 0x80) high = true;
      p = q;
    }
    if (p == end) return false;
    if (*p == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p;
      return true;
    }
    text_.assign(start, p);
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p++);
      if (c == '"') {
        out = text_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
      if (c != '\\') {
        text_ += static_cast<char>(c);
        continue;
      }
      if (p == end) return false;
      switch (*p++) {
        case '"': text_ += '"'; break;
        case '\\': text_ += '\\'; break;
        case '/': text_ += '/'; break;
        case 'b': text_ += '\b'; break;
        case 'f': text_ += '\f'; break;
        case 'n': text_ += '\n'; break;
        case 'r': text_ += '\r'; break;
        case 't': text_ += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(p, end, cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one; together they are one code point.
            unsigned low = 0;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(text_, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  struct Frame {
    bool array = false;
    std::size_t index = 0;
    unsigned within = 0;   // places whose path runs through this container
    unsigned element = 0;  // places whose path runs through its current element
  };

  // The places that the value which starts now lies on, with its depth (its path's length).
  unsigned element_places(std::size_t& depth) {
    if (frames_.empty()) {
      depth = 0;
      return (1u << N) - 1;
    }
    Frame& f = frames_.back();
    depth = frames_.size();
    if (!f.array) return f.element;
    unsigned on = 0;
    if (f.index == 0) {
      for (std::size_t i = 0; i < N; ++i) {
        if ((f.within >> i & 1u) && places_[i][depth - 1] == "0") on |= 1u << i;
      }
    }
    ++f.index;
    return on;
  }

  bool scalar(typename Found::Kind kind, std::string_view text, bool flag) {
    std::size_t depth = 0;
    const unsigned on = element_places(depth);
    for (std::size_t i = 0; i < N; ++i) {
      if ((on >> i & 1u) && places_[i].size() == depth) {
        found_[i].kind = kind;
        found_[i].text.assign(text);
        found_[i].flag = flag;
      }
    }
    return true;
  }

  bool open(bool array) {
    std::size_t depth = 0;
    const unsigned on = element_places(depth);
    unsigned deeper = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!(on >> i & 1u)) continue;
      if (places_[i].size() == depth) {
        forget(found_[i]);
        found_[i].kind = Found::Kind::other;
      } else {
        deeper |= 1u << i;
      }
    }
    frames_.push_back(Frame{array, 0, deeper, 0});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::array<std::vector<std::string_view>, N> places_;
  std::array<Found, N> found_;
  std::vector<Frame> frames_;
  std::string text_;  // a string of the quick scan with its escapes resolved
};

// The places that the providers' stream lines are read at.
enum OllamaPlace { kOllamaContent, kOllamaDone, kOllamaError };
enum CloudPlace { kCloudDelta, kCloudType, kCloudErrorMessage, kCloudError, kCloudRefusal, kCloudMessage };
using CloudPicker = Picker<6>;

// The message of a failure reported inside a stream, as both cloud providers shape it.
std::string error_message(const CloudPicker& value, std::string_view data) {
  if (const std::string* m = value[kCloudErrorMessage].string()) return *m;
  if (const std::string* m = value[kCloudError].string()) return *m;
  return std::string(data);
}

// The same for a block that OpenAI names `error`, whose data may also be the error object itself
// (`{"message":…,"type":…}`), or no JSON at all.
std::string named_error_message(const CloudPicker& value, bool parsed, std::string_view data) {
  if (!parsed) return std::string(data);
  if (value[kCloudErrorMessage].string() || value[kCloudError].string()) return error_message(value, data);
  if (const std::string* m = value[kCloudMessage].string()) return *m;
  return std::string(data);
}

// The event name of a block: the value of its last "event:" line (one space after the colon is not
// part of it), or empty.
std::string_view block_event_name(std::string_view text) {
  std::string_view name;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) != "event:") continue;
    name = line.substr(6);
    if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  }
  return name;
}

class SseParser final : public ReplyParser {
 public:
  explicit SseParser(Dialect d)
      : dialect_(d),
        picker_({d == Dialect::anthropic ? std::initializer_list<std::string_view>{"delta", "text"}
                                         : std::initializer_list<std::string_view>{"choices", "0", "delta", "content"},
                 {"type"},
                 {"error", "message"},
                 {"error"},
                 {"choices", "0", "delta", "refusal"},
                 {"message"}}) {}

  void feed(std::string_view text, std::vector<ReplyItem>& out) override {
    if (finished_) return;
    pending_.append(text);
    size_t block_start = 0;
    size_t line_start = scanned_;
    size_t nl;
    while (!finished_ && (nl = pending_.find('\n', line_start)) != std::string::npos) {
      std::string_view line(pending_.data() + line_start, nl - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        // A blank line ends the block, whether the stream frames its lines with LF or CRLF.
        block(std::string_view(pending_.data() + block_start, line_start - block_start), out);
        block_start = nl + 1;
      }
      line_start = nl + 1;
    }
    if (finished_) {
      pending_.clear();
      return;
    }
    pending_.erase(0, block_start);
    scanned_ = line_start - block_start;
  }

 private:
  void block(std::string_view text, std::vector<ReplyItem>& out) {
    // A block that OpenAI names `error` reports a failure whatever its data holds. Only a block
    // with an event line needs its name read; OpenAI's ordinary chunks have none.
    const bool named_error = dialect_ == Dialect::openai && text.find("event:") != std::string_view::npos &&
                             block_event_name(text) == "error";
    while (!text.empty() && !finished_) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 5) != "data:") continue;
      std::string_view data = trim_white_space(line.substr(5));
      if (named_error && !data.empty()) {
        const bool parsed = picker_.parse(data);
        out.push_back({ReplyItem::Kind::error, named_error_message(picker_, parsed, data)});
        finished_ = true;
        return;
      }
      if (data.empty() || data == "[DONE]") continue;
      if (!picker_.parse(data)) continue;
      handle(data, out);
    }
  }

  void handle(std::string_view data, std::vector<ReplyItem>& out) {
    const CloudPicker& value = picker_;
    if (dialect_ == Dialect::anthropic) {
      const std::string* type = value[kCloudType].string();
      if (type && *type == "content_block_delta") {
        if (const std::string* t = value[kCloudDelta].string()) out.push_back({ReplyItem::Kind::delta, *t});
      } else if (type && *type == "error") {
        out.push_back({ReplyItem::Kind::error, error_message(value, data)});
        finished_ = true;
      }
      return;
    }
    // A refused request streams the model's refusal in place of the content: it is the reply's text
    // as much as content is, or the user would see a blank reply. A chunk gives one piece either way.
    const std::string* content = value[kCloudDelta].string();
    const std::string* refusal = value[kCloudRefusal].string();
    if (content || refusal) {
      std::string delta = content ? *content : std::string();
      if (refusal) delta += *refusal;
      out.push_back({ReplyItem::Kind::delta, std::move(delta)});
      return;
    }
    // An "error" member of the top-level object that is not null reports a failure.
    const auto error = value[kCloudError].kind;
    if (error != CloudPicker::Found::Kind::absent && error != CloudPicker::Found::Kind::null) {
      out.push_back({ReplyItem::Kind::error, error_message(value, data)});
      finished_ = true;
    }
  }

  Dialect dialect_;
  CloudPicker picker_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already split into lines of the open block
  bool finished_ = false;
};

class NdjsonParser final : public ReplyParser {
 public:
  NdjsonParser() : picker_({{"message", "content"}, {"done"}, {"error"}}) {}

  void feed(std::string_view text, std::vector<ReplyItem>& out) override {
    if (finished_) return;
    // Nearly every chunk is whole lines: those are read where they lie, and only an unfinished
    // line is kept, to be completed by the next chunk.
    std::string_view input = text;
    if (!pending_.empty()) {
      pending_.append(text);
      input = pending_;
    }
    size_t start = 0;
    size_t nl;
    while (!finished_ && (nl = input.find('\n', start)) != std::string_view::npos) {
      std::string_view line = trim_white_space(input.substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      if (!picker_.parse(line)) continue;
      // A model that fails after the reply has begun cannot change the status any more, so the
      // server reports it as a line of its own; what came before it is not a whole reply.
      if (const std::string* e = picker_[kOllamaError].string()) {
        out.push_back({ReplyItem::Kind::error, *e});
        finished_ = true;
        break;
      }
      const std::string* c = picker_[kOllamaContent].string();
      if (c && !c->empty()) out.push_back({ReplyItem::Kind::delta, *c});
      const auto& done = picker_[kOllamaDone];
      if (done.kind == Picker<3>::Found::Kind::boolean && done.flag) {
        out.push_back({ReplyItem::Kind::stop, {}});
        finished_ = true;
      }
    }
    if (finished_) {
      pending_.clear();
    } else if (input.data() == pending_.data()) {
      pending_.erase(0, start);
    } else {
      pending_.assign(input.substr(start));
    }
  }

 private:
  Picker<3> picker_;
  std::string pending_;
  bool finished_ = false;
};

}  // namespace

namespace {

// White_Space among the ASCII characters: tab, line feed, vertical tab, form feed, carriage
// return and space.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // A text that starts and ends with visible ASCII (every provider line) has nothing to trim;
  // only other ends need the Unicode property.
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && last < 0x80 && !is_ascii_space(text.front()) && !is_ascii_space(text.back())) return text;
  auto is_space_at_front = [&](size_t& len) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    len = static_cast<size_t>(i);
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  size_t len = 0;
  while (!text.empty() && is_space_at_front(len)) text.remove_prefix(len);
  while (!text.empty()) {
    int32_t end = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_PREV(text.data(), 0, end, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    text.remove_suffix(text.size() - static_cast<size_t>(end));
  }
  return text;
}

std::unique_ptr<ReplyParser> make_parser(Dialect dialect) {
  if (dialect == Dialect::ollama) return std::make_unique<NdjsonParser>();
  return std::make_unique<SseParser>(dialect);
}

}  // namespace lumox::chat
