/*
 * Checks the streaming UTF-8 decoder and its whole-buffer helpers. Utf8Decoder::feed returns text
 * as pieces arrive and holds an unfinished character back for the next piece, and finish releases
 * what is left, so a cut anywhere must give the same output as one piece. Ill-formed bytes must
 * become U+FFFD replacements, the same whether fed whole or byte by byte. decode_lossy and
 * is_valid_utf8 are held to the decoder's own results.
 */
#include "lib/terminal/utf8_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lumox::terminal::Utf8Decoder;

// The UTF-8 encoding of U+FFFD, the replacement character every expected output uses.
const std::string kFffd = "\xEF\xBF\xBD";

// Runs one decoder over the pieces in order and ends with finish, so bytes still held after the
// last piece reach the output too (as a replacement, per the "unfinished at the end" case).
std::string decode_pieces(const std::vector<std::string>& pieces) {
  Utf8Decoder decoder;
  std::string out;
  for (const auto& p : pieces) out += decoder.feed(p);
  return out + decoder.finish();
}

TEST(Utf8Decoder, KeepsACharacterWholeWhereverThePiecesAreCut) {
  const std::string text = "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 z";  // a é € 😀 z
  // cut2 starts at cut1, so any piece may be empty: the 14-byte text gives 15 × 16 / 2 = 120
  // splits, including cuts inside each multi-byte character.
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      EXPECT_EQ(decode_pieces({text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)}), text)
          << cut1 << "," << cut2;
    }
  }
}

TEST(Utf8Decoder, HoldsBackAnUnfinishedCharacterUntilTheNextPiece) {
  Utf8Decoder decoder;
  EXPECT_EQ(decoder.feed("x\xC3"), "x");
  // The held lead byte comes out only together with its continuation, ahead of the new text.
  EXPECT_EQ(decoder.feed("\xA9y"), "\xC3\xA9y");
}

TEST(Utf8Decoder, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A valid prefix cut short costs one replacement, so E2 82 before z gives one. A byte that
  // cannot continue its lead costs one per byte: A0 may not follow ED, so ED A0 80 gives three.
  const std::vector<Case> cases = {
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"two continuations", "\x80\xBF", kFffd + kFffd},
      {"overlong C0", "\xC0\xAF", kFffd + kFffd},
      {"truncated three-byte before ASCII", "\xE2\x82z", kFffd + "z"},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"overlong E0", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 never starts", "\xF5z", kFffd + "z"},
      {"new lead interrupts", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
      {"unfinished at the end", "ok\xF0\x9F\x98", "ok" + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_pieces({c.in}), c.out) << c.name;
}

TEST(DecodeLossy, ReplacesACharacterCutOffAtTheEndAndKeepsWhatCameBefore) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\xED", kFffd},
      {"ok\xF0\x9F\x98", "ok" + kFffd},
      {"\xC3\xA9\xE2\x82", "\xC3\xA9" + kFffd},
      {"whole \xC3\xA9", "whole \xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumox::terminal::decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Decoder, GivesTheSameTextForIllFormedInputWhenFedByteByByte) {
  const std::string in = "\xE2\x82z\xED\xA0\x80\xF0\x9F\x98\x80\xC0";
  std::vector<std::string> bytes;
  for (char c : in) bytes.emplace_back(1, c);
  // The decoder's state between calls must carry fault handling as well, or a byte-wise feed would
  // place replacements differently.
  EXPECT_EQ(decode_pieces(bytes), decode_pieces({in}));
}

TEST(Utf8Decoder, CopiesWellFormedRunsAsTheByteWisePathWouldDecodeThem) {
  // Runs of ASCII longer than a word, every kind of sequence and every kind of fault, cut at every
  // place: whole pieces take the run path, single bytes the byte-wise one.
  const std::string text = std::string(19, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xE2\x82\xAC\xF0\x9F\x98\x80" +
                           "\x80\xC0\xAF\xED\xA0\x80\xE2\x82" + std::string(8, 'c') + "\xF4\x90\x80\x80\xF5\xC3" +
                           std::string(17, 'd') + "\xF0\x9F\x98";
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  // The byte-wise result is the reference that each two-piece split and decode_lossy must equal.
  const std::string want = decode_pieces(bytes);
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(decode_pieces({text.substr(0, cut), text.substr(cut)}), want) << cut;
  EXPECT_EQ(lumox::terminal::decode_lossy(text), want);
}

TEST(Utf8Decoder, DecodesWholeStreamsAndTellsWellFormedText) {
  EXPECT_EQ(lumox::terminal::decode_lossy("ok\xF0\x9F\x98"), "ok" + kFffd) << "a character cut off at the end";
  EXPECT_EQ(lumox::terminal::decode_lossy(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_TRUE(lumox::terminal::is_valid_utf8(std::string(20, 'x') + "\xE2\x82\xAC"));
  EXPECT_FALSE(lumox::terminal::is_valid_utf8(std::string(20, 'x') + "\xE2\x82"));
  EXPECT_FALSE(lumox::terminal::is_valid_utf8(std::string(20, 'x') + "\xED\xA0\x80"));
}

}  // namespace
