// Event names and their delivery rules, shared by the shell and whoever emits.
#pragma once

#include <string_view>

namespace lumox::desktop::shell {

// Event names are made of letters and digits of any script, '-', '/', ':' and '_'; the empty name
// is refused too. Emitting under any other name fails.
bool valid_event_name(std::string_view name);

// How many events the shell hands to the page in one script evaluation. One evaluation per event
// tops out at a few thousand events a second and stalls the main loop when many are queued.
inline constexpr std::size_t kEventBatch = 100;

}  // namespace lumox::desktop::shell
