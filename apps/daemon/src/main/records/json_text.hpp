// Compact JSON written straight into one string, without a tree of values: the bytes are those of
// the JSON library's compact dump (see `write_compact`), so list replies can be written row by
// row as the store reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumox::records {

class JsonText {
 public:
  // Appends bytes that are already JSON (punctuation, keys written as literals).
  void raw(std::string_view bytes) { out_.append(bytes); }
  void raw(char c) { out_.push_back(c); }

  // A string value: the quotation mark, the reverse solidus and control characters escaped (the
  // short escapes, else lower-case "\u00xx"), every other byte as it is. Text that is not UTF-8
  // makes the whole text a failure that carries the JSON library's message for it.
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }

  template <class Text>
  void optional_string(const std::optional<Text>& text) {
    if (text) {
      string(*text);
    } else {
      raw("null");
    }
  }
  void optional_integer(const std::optional<std::int64_t>& value) {
    if (value) {
      integer(*value);
    } else {
      raw("null");
    }
  }

  bool failed() const { return failed_; }
  // The message of the first text that could not be written.
  const std::string& failure() const { return failure_; }
  std::string& text() { return out_; }
  std::size_t size() const { return out_.size(); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void fail(std::string_view text);

  std::string out_;
  std::string failure_;
  bool failed_ = false;
};

}  // namespace lumox::records
