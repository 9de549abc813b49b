#include "main/chat/stream_parser.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

namespace lumox::chat {

namespace {

using Json = nlohmann::json;

// The value at a JSON pointer of plain keys and indexes, or nullptr.
const Json* at_path(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* cur = &root;
  for (std::string_view seg : path) {
    if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (seg.empty() || seg.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
      if (seg.size() > 1 && seg[0] == '0') return nullptr;
      size_t index = std::stoul(std::string(seg));
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

const std::string* string_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = at_path(root, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// One JSON value with nothing but white space around it; anything else is not a value.
bool parse_value(std::string_view text, Json& out) {
  // The parser would stop at a NUL byte and accept what came before it.
  if (text.find('\0') != std::string_view::npos) return false;
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

// The message of a failure reported inside a stream, as both cloud providers shape it.
std::string error_message(const Json& value, std::string_view data) {
  if (const std::string* m = string_at(value, {"error", "message"})) return *m;
  if (const std::string* m = string_at(value, {"error"})) return *m;
  return std::string(data);
}

class SseParser final : public ReplyParser {
 public:
  explicit SseParser(Dialect d) : dialect_(d) {}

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
      Json value;
      if (!parse_value(data, value)) continue;
      handle(value, data, out);
    }
  }

  void handle(const Json& value, std::string_view data, std::vector<ReplyItem>& out) {
    if (dialect_ == Dialect::anthropic) {
      const std::string* type = string_at(value, {"type"});
      if (type && *type == "content_block_delta") {
        if (const std::string* t = string_at(value, {"delta", "text"})) {
          out.push_back({ReplyItem::Kind::delta, *t});
        }
      } else if (type && *type == "error") {
        out.push_back({ReplyItem::Kind::error, error_message(value, data)});
        finished_ = true;
      }
      return;
    }
    if (const std::string* c = string_at(value, {"choices", "0", "delta", "content"})) {
      out.push_back({ReplyItem::Kind::delta, *c});
    } else if (value.is_object() && value.contains("error") && !value["error"].is_null()) {
      out.push_back({ReplyItem::Kind::error, error_message(value, data)});
      finished_ = true;
    }
  }

  Dialect dialect_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already split into lines of the open block
  bool finished_ = false;
};

class NdjsonParser final : public ReplyParser {
 public:
  void feed(std::string_view text, std::vector<ReplyItem>& out) override {
    if (finished_) return;
    pending_.append(text);
    size_t start = 0;
    size_t nl;
    while (!finished_ && (nl = pending_.find('\n', start)) != std::string::npos) {
      std::string_view line = trim_white_space(std::string_view(pending_.data() + start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      Json value;
      if (!parse_value(line, value)) continue;
      const std::string* c = string_at(value, {"message", "content"});
      if (c && !c->empty()) out.push_back({ReplyItem::Kind::delta, *c});
      if (value.is_object()) {
        auto done = value.find("done");
        if (done != value.end() && done->is_boolean() && done->get<bool>()) {
          out.push_back({ReplyItem::Kind::stop, {}});
          finished_ = true;
        }
      }
    }
    if (finished_) {
      pending_.clear();
    } else {
      pending_.erase(0, start);
    }
  }

 private:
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
