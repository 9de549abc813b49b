#include "main/chat/stream_parser.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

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
    for (auto& f : found_) f = Found{};
    frames_.clear();
    // The parser would stop at a NUL byte and accept what came before it.
    if (text.find('\0') != std::string_view::npos) return false;
    return Json::sax_parse(text.begin(), text.end(), this);
  }

  const Found& operator[](std::size_t place) const { return found_[place]; }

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

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const std::size_t depth = frames_.size() - 1;
    f.element = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if ((f.within >> i & 1u) && places_[i][depth] == k) {
        f.element |= 1u << i;
        // A value that comes again replaces what the first one held here.
        found_[i] = Found{};
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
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
      if ((on >> i & 1u) && places_[i].size() == depth) found_[i] = Found{kind, std::string(text), flag};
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
        found_[i] = Found{Found::Kind::other, {}, false};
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
};

// The places that the providers' stream lines are read at.
enum OllamaPlace { kOllamaContent, kOllamaDone };
enum CloudPlace { kCloudDelta, kCloudType, kCloudErrorMessage, kCloudError };

// The message of a failure reported inside a stream, as both cloud providers shape it.
std::string error_message(const Picker<4>& value, std::string_view data) {
  if (const std::string* m = value[kCloudErrorMessage].string()) return *m;
  if (const std::string* m = value[kCloudError].string()) return *m;
  return std::string(data);
}

class SseParser final : public ReplyParser {
 public:
  explicit SseParser(Dialect d)
      : dialect_(d),
        picker_({d == Dialect::anthropic ? std::initializer_list<std::string_view>{"delta", "text"}
                                         : std::initializer_list<std::string_view>{"choices", "0", "delta", "content"},
                 {"type"},
                 {"error", "message"},
                 {"error"}}) {}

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
    while (!text.empty() && !finished_) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 5) != "data:") continue;
      std::string_view data = trim_white_space(line.substr(5));
      if (data.empty() || data == "[DONE]") continue;
      if (!picker_.parse(data)) continue;
      handle(data, out);
    }
  }

  void handle(std::string_view data, std::vector<ReplyItem>& out) {
    const Picker<4>& value = picker_;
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
    // An "error" member of the top-level object that is not null reports a failure.
    const auto error = value[kCloudError].kind;
    if (const std::string* c = value[kCloudDelta].string()) {
      out.push_back({ReplyItem::Kind::delta, *c});
    } else if (error != Picker<4>::Found::Kind::absent && error != Picker<4>::Found::Kind::null) {
      out.push_back({ReplyItem::Kind::error, error_message(value, data)});
      finished_ = true;
    }
  }

  Dialect dialect_;
  Picker<4> picker_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already split into lines of the open block
  bool finished_ = false;
};

class NdjsonParser final : public ReplyParser {
 public:
  NdjsonParser() : picker_({{"message", "content"}, {"done"}}) {}

  void feed(std::string_view text, std::vector<ReplyItem>& out) override {
    if (finished_) return;
    pending_.append(text);
    size_t start = 0;
    size_t nl;
    while (!finished_ && (nl = pending_.find('\n', start)) != std::string::npos) {
      std::string_view line = trim_white_space(std::string_view(pending_.data() + start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      if (!picker_.parse(line)) continue;
      const std::string* c = picker_[kOllamaContent].string();
      if (c && !c->empty()) out.push_back({ReplyItem::Kind::delta, *c});
      const auto& done = picker_[kOllamaDone];
      if (done.kind == Picker<2>::Found::Kind::boolean && done.flag) {
        out.push_back({ReplyItem::Kind::stop, {}});
        finished_ = true;
      }
    }
    if (finished_) {
      pending_.clear();
    } else {
      pending_.erase(0, start);
    }
  }

 private:
  Picker<2> picker_;
  std::string pending_;
  bool finished_ = false;
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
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
