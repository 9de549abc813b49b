#pragma once

#include "lib/shell/config.hpp"

namespace lumox::desktop::context {

using WindowIcon = shell::WindowIcon;

// The program's default window icon, 32 × 32, decoded at build time.
WindowIcon default_window_icon();

}  // namespace lumox::desktop::context
