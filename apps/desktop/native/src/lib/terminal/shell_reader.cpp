#include <vector>

#include "lib/terminal/shell_registry.hpp"
#include "lumox/utf16_length.hpp"
#include "lumox/utf8.hpp"

namespace lumox::terminal {

ShellSession& ShellSession::operator=(ShellSession&& other) noexcept {
  if (this != &other) {
    release();
    master = std::move(other.master);
    writer = std::move(other.writer);
    generation = other.generation;
    backlog = std::move(other.backlog);
  }
  return *this;
}

void ShellSession::release() noexcept {
  if (backlog) backlog->release();
  backlog.reset();
  if (writer) writer->close();
  writer.reset();
  master.reset();
}

void shell_reader(ReaderState state) {
  std::vector<char> buffer(desktop::flow::kPtyReadBytes);
  Utf8Decoder decoder;
  auto hand_over = [&](std::string text) {
    if (text.empty()) return;
    if (state.backlog) state.backlog->handed_over(lumox::utf16_length(text));
    state.output->text(std::move(text));
  };
  for (;;) {
    if (state.backlog) state.backlog->wait_for_room();
    auto got = state.reader->read(buffer.data(), buffer.size());
    // A failed read counts as the end of the output, like end of file.
    if (!got || *got == 0) break;
    hand_over(decoder.feed(std::string_view(buffer.data(), *got)));
  }
  hand_over(decoder.finish());
  state.reader.reset();

  auto code = state.child->wait();

  // The registration goes before the exit does, so that a page reacting to the exit event finds the
  // session gone ("shell not found") rather than racing this thread. Only this session's own
  // registration is removed; a newer session under the same id stays. The session is released under
  // the lock, like every other release.
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->by_id.find(state.id);
    if (it != state.sessions->by_id.end() && it->second.generation == state.generation) state.sessions->by_id.erase(it);
  }
  state.output->exit(code ? *code : 0U);
}

}  // namespace lumox::terminal
