// The relay of the daemon's output lines into the desktop's log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/child.hpp"

namespace lumox::desktop::daemon {

// One output line made fit for the log: invalid UTF-8 becomes U+FFFD and trailing Unicode white
// space (line endings included) goes.
std::string clean_line(std::string_view bytes);

// "Some(<code>)" or "None", as the exit line shows it.
std::string exit_text(std::optional<int> code);

// Consumes one daemon's events until it ends: standard output at info and standard error at
// warning as "lumoxd: <line>", the end as "lumoxd exited: <code>" at error.
void forward_daemon_output(const std::shared_ptr<platform::ChildEvents>& events);

}  // namespace lumox::desktop::daemon
