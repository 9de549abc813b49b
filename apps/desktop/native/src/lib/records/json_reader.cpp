/*
 * Parses one JSON text into a nlohmann::json by feeding the library's SAX parser into DomBuilder.
 * DomBuilder keeps a stack of pointers to the open containers and stores each value into the
 * innermost one. parse_json_document first refuses a leading byte-order mark and any NUL byte,
 * then runs a strict parse. The builder's first recorded failure, or else the library's exception
 * text, becomes the error.
 */
#include "lib/records/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace lumox::commands {
namespace {

// Counts open containers, not values: with 128 arrays or objects already open, the next
// start_array or start_object fails.
constexpr std::size_t kMaxDepth = 128;

using json = nlohmann::json;

// Builds the document from the library's SAX events so that every key can be checked against
// the keys already seen in its object before it is stored.
class DomBuilder {
 public:
  explicit DomBuilder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return failed("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    json& object = *stack_.back();
    // The lookup is only in the innermost open object, so the same key in sibling or nested
    // objects is allowed; under LastWins the later value overwrites the slot in insert.
    if (duplicates_ == DuplicateKeys::Refuse && object.contains(k)) return failed("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return failed(e.what()); }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // A pointer pushed on stack_ stays valid while its container is open, because the array or
  // object holding it receives nothing more until that container closes.
  json* insert(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    insert(std::move(value));
    return true;
  }
  bool open(json container) {
    if (stack_.size() >= kMaxDepth) return failed("recursion limit exceeded");
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Keeps only the first reason; returning false makes the library stop the parse.
  bool failed(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  DuplicateKeys duplicates_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<json> parse_json_document(std::string_view text, DuplicateKeys duplicates) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("a byte-order mark is not JSON");
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte is not JSON");
  DomBuilder builder(duplicates);
  bool ok = false;
  try {
    // The final true asks for strict parsing, so anything but white space after the value is an
    // error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return std::move(builder.root());
}

}  // namespace lumox::commands
