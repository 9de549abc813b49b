#include "lib/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace lumox::desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool init_sodium() { return sodium_init() >= 0; }

}  // namespace

lumox::Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return lumox::fail("invalid base64");
  out.resize(len);
  return out;
}

lumox::Result<MinisignKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return lumox::fail("invalid minisign public key");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return lumox::fail("invalid minisign public key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

lumox::Result<MinisignKey> parse_public_key_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return lumox::fail("invalid minisign public key: not base64");
  return parse_public_key_file(*file);
}

lumox::Result<void> verify(const MinisignKey& key, std::string_view signature_file,
                           std::span<const std::uint8_t> data) {
  if (!init_sodium()) return lumox::fail("the signature library failed to start");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return lumox::fail("invalid update signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return lumox::fail("invalid update signature");

  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return lumox::fail("invalid update signature: unknown algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const std::uint8_t*>(sig->data() + 2)))
    return lumox::fail("the update is signed with another key than the configured one");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // The pre-hashed form signs the BLAKE2b-512 digest of the file, the legacy form the file itself.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = data.data();
  std::size_t message_len = data.size();
  if (alg == "ED") {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_len, key.public_key.data()) != 0)
    return lumox::fail("the update's signature does not match its contents");

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::string signed_comment(sig->substr(10));
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return lumox::fail("the update signature's trusted comment does not match");
  return {};
}

}  // namespace lumox::desktop::updater
