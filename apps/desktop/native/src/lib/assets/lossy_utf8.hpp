#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumox::desktop::assets {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD (the
// replacement rule browsers and most languages' lossy decoders share).
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace lumox::desktop::assets
