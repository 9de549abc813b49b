// Verification of minisign signatures (Ed25519) with libsodium: the format the release tooling
// writes with `minisign -S`, both the legacy form over the file and the pre-hashed (BLAKE2b-512)
// form, including the signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public-key file's text ("untrusted comment: …" then the key line).
lumox::Result<MinisignKey> parse_public_key_file(std::string_view text);
// Reads the key as the configuration holds it: the public-key file in standard Base64.
lumox::Result<MinisignKey> parse_public_key_base64(std::string_view base64);

// Checks `signature_file` (the text of a .minisig file) against `data`. Fails with a text that
// says why: malformed signature, another key's signature, or bytes that do not match.
lumox::Result<void> verify(const MinisignKey& key, std::string_view signature_file, std::span<const std::uint8_t> data);
// The same for the whole contents of the open file `fd`, read from its start without holding it
// in memory.
lumox::Result<void> verify_file(const MinisignKey& key, std::string_view signature_file, int fd);

// Standard Base64 decoding; nothing for invalid input.
lumox::Result<std::string> base64_decode(std::string_view text);

}  // namespace lumox::desktop::updater
