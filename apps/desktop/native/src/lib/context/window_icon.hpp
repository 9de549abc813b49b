#pragma once

#include <cstdint>
#include <span>

namespace lumox::desktop::context {

// A picture as the window takes it: RGBA bytes, rows from top to bottom.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes of constant data
};

// The program's default window icon, 32 × 32, decoded at build time.
WindowIcon default_window_icon();

}  // namespace lumox::desktop::context
