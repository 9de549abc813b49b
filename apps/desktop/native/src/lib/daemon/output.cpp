/*
 * Turns the daemon's raw output into log lines. clean_line repairs invalid UTF-8 and trims
 * trailing white space, and forward_daemon_output drains the child's event queue, logging each
 * stdout and stderr line until the exit event is logged or next() yields nothing.
 */
#include "lib/daemon/output.hpp"

#include <glib.h>

#include "lib/log/log.hpp"

namespace lumox::desktop::daemon {
namespace {

// NEL (0x85) and the line and paragraph separators (0x2028, 0x2029) count here, so any line ending
// is trimmed.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string clean_line(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string s(valid);
  g_free(valid);
  const char* begin = s.data();
  const char* end = begin + s.size();
  // Steps back whole characters, so a three-byte U+3000 goes at once; for example "ok\r\n" ends at
  // 2 bytes.
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  s.resize(static_cast<std::size_t>(end - begin));
  return s;
}

std::string exit_text(std::optional<int> code) { return code ? "Some(" + std::to_string(*code) + ")" : "None"; }

void forward_daemon_output(const std::shared_ptr<platform::ChildEvents>& events) {
  while (auto e = events->next()) {
    switch (e->kind) {
      case platform::ChildEvent::Kind::Stdout:
        // Checking the level first skips cleaning a line that would be dropped.
        if (log::enabled(log::Level::Info)) log::info("lumoxd: {}", clean_line(e->data));
        break;
      case platform::ChildEvent::Kind::Stderr:
        if (log::enabled(log::Level::Warn)) log::warn("lumoxd: {}", clean_line(e->data));
        break;
      case platform::ChildEvent::Kind::Error: break;
      case platform::ChildEvent::Kind::Terminated: log::error("lumoxd exited: {}", exit_text(e->code)); return;
    }
  }
}

}  // namespace lumox::desktop::daemon
