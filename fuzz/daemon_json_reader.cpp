// The daemon's strict JSON reader over every record it reads: request bodies (anything may follow
// the value) and the local model server's replies (only white space may). Besides not crashing,
// the reader must agree with nlohmann's parser on what is JSON at all, and every refusal must say
// where it stopped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumox/utf8.hpp"
#include "main/chat/ollama_records.hpp"
#include "main/records/json_reader.hpp"

namespace {

using namespace lumox::records;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "daemon_json_reader: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class Record>
void read_one(std::string_view bytes, Trailing trailing) {
  auto result = read_json<Record>(bytes, trailing);
  if (auto* error = std::get_if<BodyError>(&result)) {
    if (error->message.find(" at line ") == std::string::npos) fault("refusal without a position", error->message);
    if (error->malformed && !error->field_path.empty()) fault("malformed bytes with a field path", error->field_path);
  }
}

// The library's verdict on a whole text, with the id of its failure. It refuses a number beyond
// the range of a double (id 406), which the JSON grammar allows and the reader takes.
struct LibraryVerdict final : nlohmann::json_sax<nlohmann::json> {
  int failure = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.id;
    return false;
  }
};

void check_strings(const std::string& text) {
  if (!lumox::is_valid_utf8(text)) fault("a read text is not UTF-8", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  read_one<NewProject>(bytes, Trailing::ignored);
  read_one<ProjectUpdate>(bytes, Trailing::ignored);
  read_one<NewChat>(bytes, Trailing::ignored);
  read_one<ChatPatch>(bytes, Trailing::ignored);
  read_one<InstallSkill>(bytes, Trailing::ignored);
  read_one<SecretsUpdate>(bytes, Trailing::ignored);
  read_one<lumox::chat::Resp>(bytes, Trailing::whitespace_only);
  read_one<lumox::chat::TagsResponse>(bytes, Trailing::whitespace_only);

  // Texts read into a record are well-formed UTF-8, escapes included.
  auto message = read_body<SendMessage>(bytes);
  if (auto* record = std::get_if<SendMessage>(&message)) check_strings(record->content);
  auto tags = read_json<lumox::chat::TagsResponse>(bytes, Trailing::whitespace_only);
  if (auto* record = std::get_if<lumox::chat::TagsResponse>(&tags)) {
    for (const auto& tag : record->models) {
      check_strings(tag.name);
      check_strings(tag.details.family);
    }
  }

  // What is JSON at all: the reader's syntax pass over a whole text of one value refuses it
  // exactly when the library does, nesting past the reader's depth limit aside.
  reader::Cursor syntax(bytes);
  const bool well_formed = syntax.skip_value() && syntax.at_end_after_space();
  const bool too_deep =
      !well_formed && syntax.failed() && syntax.take_error().message.rfind("recursion limit exceeded", 0) == 0;
  // The library takes a NUL byte for the end of its input and skips a byte-order mark; JSON has
  // no place for either.
  LibraryVerdict verdict;
  const bool accepted = bytes.find('\0') == std::string_view::npos && bytes.substr(0, 3) != "\xEF\xBB\xBF" &&
                        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &verdict);
  const bool out_of_range = verdict.failure == 406;
  if (!too_deep && !out_of_range && well_formed != accepted) {
    fault(accepted ? "the library accepts what the reader calls malformed" : "the reader accepts what is not JSON",
          bytes);
  }

  auto query = read_models_query(bytes);
  if (query.ok() && query.value().workspace) check_strings(*query.value().workspace);
  return 0;
}
