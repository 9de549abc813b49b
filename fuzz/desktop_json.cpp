// The desktop's JSON front door and the typed reading of the daemon's replies. The document
// reader must accept exactly the JSON texts that the library accepts, minus what it refuses on
// purpose (a byte-order mark, a NUL byte, nesting past its limit, a repeated key when asked to
// refuse one), and build the same value; every record read must be written back without a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/records/json_reader.hpp"
#include "lib/records/records.hpp"

namespace {

using namespace lumox::commands;
using json = nlohmann::json;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "desktop_json: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
void read_and_write(std::string_view bytes) {
  auto one = read_record<T>(bytes);
  if (one) (void)write_record(*one);
  auto list = read_record<std::vector<T>>(bytes);
  if (list) (void)write_record(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto last_wins = parse_json_document(bytes, DuplicateKeys::LastWins);
  const bool accepted = json::accept(bytes.begin(), bytes.end());
  if (last_wins) {
    if (!accepted) fault("the reader accepts what the library refuses", bytes);
    if (*last_wins != json::parse(bytes.begin(), bytes.end())) fault("the reader builds another value", bytes);
  } else if (accepted) {
    const std::string& why = last_wins.error().message;
    // The library takes a NUL byte for the end of its input.
    const bool on_purpose = bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.find('\0') != std::string_view::npos ||
                            why == "recursion limit exceeded";
    if (!on_purpose) fault("the reader refuses what the library accepts", why);
  }
  auto refuse = parse_json_document(bytes, DuplicateKeys::Refuse);
  if (refuse && !last_wins) fault("refusing repeated keys accepts more", bytes);
  if (refuse && *refuse != *last_wins) fault("refusing repeated keys builds another value", bytes);

  read_and_write<Version>(bytes);
  read_and_write<ModelInfo>(bytes);
  read_and_write<ToolStatus>(bytes);
  read_and_write<Project>(bytes);
  read_and_write<Skill>(bytes);
  read_and_write<Message>(bytes);
  read_and_write<Chat>(bytes);
  read_and_write<ChatSummary>(bytes);
  read_and_write<SecretStatus>(bytes);
  read_and_write<SecretsStatus>(bytes);
  read_and_write<PathResp>(bytes);
  return 0;
}
