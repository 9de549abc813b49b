#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumox::desktop::assets {

// The content-security-policy source expression of a script: "'sha256-" + standard Base64 of the
// SHA-256 digest of its bytes + "'" (53 characters).
std::string script_hash(std::span<const std::uint8_t> script);

}  // namespace lumox::desktop::assets
