/*
 * Checks an event name character by character, accepting only non-empty valid UTF-8 made of
 * letters, digits, '-', '/', ':' and '_'.
 */
#include "lib/shell/events.hpp"

#include <glib.h>

#include "lumox/utf8.hpp"

namespace lumox::desktop::shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Validated first, since g_utf8_get_char and g_utf8_next_char assume well-formed UTF-8.
  if (!lumox::is_valid_utf8(name)) return false;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace lumox::desktop::shell
