/*
 * Hashes a script's bytes with libsodium's SHA-256 and wraps the standard Base64 of the 32-byte
 * digest in the quoted CSP source form.
 */
#include "lib/assets/script_hash.hpp"

#include <sodium.h>

#include <array>

namespace lumox::desktop::assets {

std::string script_hash(std::span<const std::uint8_t> script) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), script.data(), script.size());
  // sodium_base64_ENCODED_LEN counts the terminating NUL, at which the std::string constructor
  // below stops.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

}  // namespace lumox::desktop::assets
