/*
 * Checks minisign signatures with libsodium's Ed25519. Key and signature texts are split into
 * lines, and their Base64 lines are decoded and sliced at fixed offsets. verify and verify_file
 * then pick the signed message: the bytes themselves, or their BLAKE2b-512 digest in the
 * pre-hashed form. check verifies the signature over that message and then the global signature
 * over the trusted comment. Both verify functions start libsodium before doing anything else.
 */
#include "lib/updater/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lumox/os_error.hpp"

namespace lumox::desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and strips one trailing '\r', so CRLF files parse the same. A final newline adds
// no empty line, but blank lines in the middle are kept, so line indexes stay as written: "a\n\nb"
// gives "a", "", "b".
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

// sodium_init returns 0 on the first start, 1 when already started and -1 on failure, so any
// non-negative value counts as started.
bool init_sodium() { return sodium_init() >= 0; }

}  // namespace

// Every 4 Base64 characters give at most 3 bytes, plus 3 spare; 56 characters leave room for 45
// bytes. With no ignored characters, decoding stops at any whitespace or stray byte. Requiring
// `end` to reach the last character turns that stop into a failure instead of a silently shorter
// result.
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

// The key line must decode to 42 bytes: the algorithm "Ed", the 8-byte key id at offset 2, then
// the 32-byte public key at offset 10. Lines after the second are not read.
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

// The configured value encodes the whole key file, so Base64 is decoded twice: here to the file's
// text, then its key line inside parse_public_key_file.
lumox::Result<MinisignKey> parse_public_key_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return lumox::fail("invalid minisign public key: not base64");
  return parse_public_key_file(*file);
}

namespace {

// A signature file's parts, read and matched against the key.
struct Signature {
  bool prehashed = false;  // "ED": the BLAKE2b-512 digest of the file is signed, "Ed": the file
  std::string sig;         // algorithm, key id and the signature itself
  std::string global;      // the signature over the signature and the trusted comment
  std::string comment;     // the trusted comment
};

// Expected lines are the untrusted comment, the signature, the trusted comment and the global
// signature. The signature line decodes to 74 bytes: 2 algorithm bytes, the 8-byte key id and the
// 64-byte signature at offset 10. Key ids are compared before any cryptography, so another key's
// signature gets its own message.
lumox::Result<Signature> read_signature(const MinisignKey& key, std::string_view signature_file) {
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
  return Signature{alg == "ED", std::move(*sig), std::move(*global), std::string(lines[2].substr(kTrusted.size()))};
}

// Checks the signature over `message` (the file, or its digest in the pre-hashed form), then the
// trusted comment, which is signed together with the signature so that it cannot be swapped.
lumox::Result<void> check(const MinisignKey& key, const Signature& s, const unsigned char* message,
                          std::size_t length) {
  // Offset 10 skips the algorithm and the key id, leaving the 64 raw signature bytes.
  const auto* signature = reinterpret_cast<const unsigned char*>(s.sig.data() + 10);
  if (crypto_sign_verify_detached(signature, message, length, key.public_key.data()) != 0)
    return lumox::fail("the update's signature does not match its contents");
  // The global signature covers the raw signature bytes followed by the comment text without its
  // "trusted comment: " prefix and line end, so they are joined in exactly that order.
  std::string signed_comment(s.sig.substr(10));
  signed_comment.append(s.comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return lumox::fail("the update signature's trusted comment does not match");
  return {};
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

}  // namespace

lumox::Result<void> verify(const MinisignKey& key, std::string_view signature_file,
                           std::span<const std::uint8_t> data) {
  if (!init_sodium()) return lumox::fail("the signature library failed to start");
  auto s = read_signature(key, signature_file);
  if (!s) return std::move(s).error();
  // In the legacy form the data itself is the message. In the pre-hashed form it is the unkeyed
  // 64-byte BLAKE2b digest of all the data.
  if (!s->prehashed) return check(key, *s, data.data(), data.size());
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check(key, *s, digest.data(), digest.size());
}

lumox::Result<void> verify_file(const MinisignKey& key, std::string_view signature_file, int fd) {
  if (!init_sodium()) return lumox::fail("the signature library failed to start");
  auto s = read_signature(key, signature_file);
  if (!s) return std::move(s).error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lumox::fail("the downloaded update cannot be read: " + lumox::os_error_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!s->prehashed) {
    // The legacy form signs the file itself, which the signature check needs whole: it is mapped,
    // so the file's pages are read from the page cache rather than copied into the heap.
    if (size == 0) return check(key, *s, nullptr, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return lumox::fail("the downloaded update cannot be read: " + lumox::os_error_text(errno));
    auto checked = check(key, *s, static_cast<const unsigned char*>(map), size);
    ::munmap(map, size);
    return checked;
  }
  // The pre-hashed form reads 64 KiB at a time with pread from offset 0. The descriptor's file
  // position is never moved, and memory use stays flat whatever the file size.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lumox::fail("the downloaded update cannot be read: " + lumox::os_error_text(errno));
    // A zero-byte read is end of file; the digest is finished over everything read so far.
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check(key, *s, digest.data(), digest.size());
}

}  // namespace lumox::desktop::updater
