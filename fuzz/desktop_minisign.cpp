// The updater's minisign verification: a .minisig text comes from the update feed, the archive
// from the download, so both are outside input. The input is the signature file's text, a NUL
// byte, then the signed bytes (no NUL: the whole input is the signature text and nothing is
// signed). The key is the one the seed signatures were made with (fuzz/README.md), so mutations
// of a real signature reach the checks past the key and the first signature.
//
// Besides not crashing: a signature that verifies must verify the bytes it was given, so the
// check is repeated after changing one signed byte, which must then fail. The public-key readers
// see the whole input too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/updater/minisign.hpp"

namespace {

using namespace lumox::desktop::updater;

constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzdDMEQwNjc5QTIxMEU3NwpSV1IzRGlHYVo5REFkMU9Ed0luTkFqTEtk"
    "Qmg0ajk3Vjl0SUVLNlNWaGlvZ1MyQkNlalpzOG1FZgo=";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "desktop_minisign: %s\n", what);
  std::abort();
}

const MinisignKey& seed_key() {
  static const MinisignKey key = [] {
    auto parsed = parse_public_key_base64(kSeedKey);
    if (!parsed) fault("the seed key does not parse");
    return *parsed;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_public_key_file(input);
  (void)parse_public_key_base64(input);
  (void)base64_decode(input);

  const std::size_t nul = input.find('\0');
  const std::string_view signature = input.substr(0, nul);
  std::vector<std::uint8_t> signed_bytes;
  if (nul != std::string_view::npos) signed_bytes.assign(data + nul + 1, data + size);

  if (verify(seed_key(), signature, signed_bytes)) {
    if (signed_bytes.empty()) {
      signed_bytes.push_back(0);
    } else {
      signed_bytes.back() ^= 1;
    }
    if (verify(seed_key(), signature, signed_bytes)) fault("a signature verifies other bytes than it signed");
  }
  return 0;
}
