/*
 * Tests minisign verification against signatures from a KeyPair signer. The fixture makes two key
 * pairs and a release file in a temporary home, and each test checks that verify accepts both
 * signature forms. It also checks that each kind of mismatch gets its own error message, and that
 * public keys are read from their base64 form.
 */
#include "lib/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "desktop/updater/signing.hpp"

namespace lumox::desktop::updater {
namespace {

using namespace testing;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Minisign : public ::testing::Test {
 protected:
  lumox::test::TempHome dir;
  // Members initialize in declaration order, so dir exists before either key pair is made in it.
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  KeyPair stranger = KeyPair::make(dir.path(), "stranger");
  fs::path file = dir.path() / "release.tar.gz";
  std::string contents = "release bytes \x01\x02\x03";

  // Runs before each test: sign reads the file, while verify is given the same contents in memory.
  void SetUp() override { write_text(file, contents); }
  MinisignKey key_of(const KeyPair& k) { return *parse_public_key_base64(k.base64()); }
};

TEST_F(Minisign, AcceptsTheCliSignatureInBothForms) {
  // The legacy form signs the raw contents, the other form the pre-hashed contents; both must
  // verify.
  for (bool legacy : {false, true}) {
    std::string sig = signer.sign(file, legacy);
    auto r = verify(key_of(signer), sig, bytes(contents));
    EXPECT_TRUE(r.ok()) << (legacy ? "legacy: " : "pre-hashed: ") << r.error().message;
  }
}

TEST_F(Minisign, RefusesAFlippedByteAnotherKeyAndAForgedComment) {
  std::string sig = signer.sign(file);
  std::string flipped = contents;
  // Flips the lowest bit of the fourth byte, leaving the length unchanged.
  flipped[3] ^= 0x01;
  EXPECT_EQ(verify(key_of(signer), sig, bytes(flipped)).error().message,
            "the update's signature does not match its contents");
  EXPECT_EQ(verify(key_of(stranger), sig, bytes(contents)).error().message,
            "the update is signed with another key than the configured one");

  // The trusted comment is covered by the global signature.
  auto at = sig.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  std::string forged = sig;
  // "\ntrusted comment: " is 18 characters, so the x lands at the start of the comment text.
  forged.insert(at + 18, "x");
  EXPECT_EQ(verify(key_of(signer), forged, bytes(contents)).error().message,
            "the update signature's trusted comment does not match");

  EXPECT_EQ(verify(key_of(signer), "not a signature", bytes(contents)).error().message, "invalid update signature");
}

TEST_F(Minisign, ReadsTheConfiguredKeyAsABase64TwoLineFile) {
  std::string b64 = signer.base64();
  // The base64 string decodes to the whole two-line public key file.
  auto file_text = base64_decode(b64);
  ASSERT_TRUE(file_text.ok());
  EXPECT_TRUE(file_text->starts_with("untrusted comment: minisign public key "));
  EXPECT_TRUE(parse_public_key_base64(b64).ok());
  EXPECT_FALSE(parse_public_key_base64("not base64!").ok());
  EXPECT_FALSE(parse_public_key_file("untrusted comment: x\nAAAA\n").ok());
}

}  // namespace
}  // namespace lumox::desktop::updater
