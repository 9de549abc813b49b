#include <array>
#include <exception>

#include "lib/terminal/shell_registry.hpp"
#include "lib/terminal/utf8_decoder.hpp"

namespace lumox::terminal {

namespace {

void emit_quietly(const EventEmitter& emit, const std::string& event, const nlohmann::json& payload) {
  // A failed emit (an event name the shell refuses, a closed window) must not end the session.
  try {
    if (emit) emit(event, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

void shell_reader(ReaderState state) {
  const std::string data_event = "shell-data:" + state.id;
  std::array<char, 4096> buffer{};
  Utf8Decoder decoder;
  for (;;) {
    auto got = state.reader->read(buffer.data(), buffer.size());
    // A failed read counts as the end of the output, like end of file.
    if (!got || *got == 0) break;
    std::string text = decoder.feed(std::string_view(buffer.data(), *got));
    if (!text.empty()) emit_quietly(state.emit, data_event, nlohmann::json(std::move(text)));
  }
  if (std::string rest = decoder.finish(); !rest.empty()) emit_quietly(state.emit, data_event, nlohmann::json(rest));
  state.reader.reset();

  auto code = state.child->wait();

  // The registration goes before the exit event does, so that a page reacting to the event finds
  // the session gone ("shell not found") rather than racing this thread. Only this session's own
  // registration is removed; a newer session under the same id stays. The session is released under
  // the lock, like every other release, so a write on another thread never sees its writer vanish.
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->by_id.find(state.id);
    if (it != state.sessions->by_id.end() && it->second.generation == state.generation) state.sessions->by_id.erase(it);
  }
  emit_quietly(state.emit, "shell-exit:" + state.id, nlohmann::json(code ? *code : 0U));
}

}  // namespace lumox::terminal
