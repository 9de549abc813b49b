/*
 * Tests the UTF-8 decoder, validator and code point helpers against a table of hard cases, a
 * reference decoder written from the definition, and random bytes. It also checks that every way
 * of cutting a stream into pieces gives the same text. The reference decoder and byte-at-a-time
 * decoding serve as baselines for the fast run-copying path.
 */
#include "lumox/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using lumox::Utf8Decoder;

const std::string kFffd = "\xEF\xBF\xBD";

// Feeds the pieces in order to one decoder and appends finish(), as a stream reader would.
std::string decode_pieces(const std::vector<std::string>& pieces) {
  Utf8Decoder decoder;
  std::string out;
  for (const auto& p : pieces) out += decoder.feed(p);
  return out + decoder.finish();
}

// The replacement rule written from its definition rather than as a state machine: at each
// position take the longest run of bytes that still begins some well-formed character; a whole
// character is copied, anything shorter is one U+FFFD (at least one byte is consumed).
std::string reference_lossy(const std::string& in) {
  // Tells whether byte b may stand at position k after lead; only the second byte has the narrower
  // ranges that exclude overlong forms, surrogates and code points above the maximum.
  const auto allowed = [](unsigned char lead, std::size_t k, unsigned char b) {
    if (k == 1) {
      if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
      if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
      if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
      if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return b >= 0x80 && b <= 0xBF;
  };
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    // Zero marks a byte that can never start a character: a continuation byte, C0, C1, or F5 and
    // above.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0) {
      out += kFffd;
      ++i;
      continue;
    }
    // Counts the lead plus every following byte that keeps the sequence a possible prefix,
    // stopping at the end of the input.
    std::size_t have = 1;
    while (have < length && i + have < in.size() && allowed(lead, have, static_cast<unsigned char>(in[i + have])))
      ++have;
    if (have == length) {
      out.append(in, i, length);
    } else {
      out += kFffd;
    }
    // Skipping all the counted bytes makes a cut-off sequence a single replacement; for
    // "\xE2\x82z", have is 2, one U+FFFD is emitted and z is read next.
    i += have;
  }
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Inputs where decoders commonly differ: every replacement is one per maximal ill-formed subpart.
const std::vector<Case>& tricky_cases() {
  // Each expected output is written out by hand, with one U+FFFD per maximal ill-formed subpart.
  static const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"},
      {"edges of the range", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"invalid byte between letters",
       "a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"two continuations", "\x80\xBF", kFffd + kFffd},
      {"overlong C0", "\xC0\xAF", kFffd + kFffd},
      {"overlong C1", "\xC1\xBF", kFffd + kFffd},
      {"overlong E0", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"overlong F0", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"last surrogate", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 never starts", "\xF5z", kFffd + "z"},
      {"FE and FF", "\xFE\xFF", kFffd + kFffd},
      {"truncated three-byte at the end", "\xE2\x82", kFffd},
      {"truncated three-byte before ASCII", "\xE2\x82z", kFffd + "z"},
      {"cut after two bytes before ASCII",
       "\xE2\x80"
       "a",
       kFffd + "a"},
      {"truncated four-byte alone", "\xF0\x9F\x98", kFffd},
      {"lone continuation alone", "\x80", kFffd},
      {"truncated four-byte at the end", "ok\xF0\x9F\x98", "ok" + kFffd},
      {"truncated four-byte before a character", "\xF0\x9F\x98\xC3\xA9", kFffd + "\xC3\xA9"},
      {"new lead interrupts", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
      {"lone lead at the end", "\xED", kFffd},
      {"whole then cut", "\xC3\xA9\xE2\x82", "\xC3\xA9" + kFffd},
      {"truncated sequences in a row", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", kFffd + kFffd + kFffd + kFffd + "\x41"},
      {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ASCII runs longer than a word around a cut", "abcdefghijkl\xE2\x82zyxwvutsrq",
       "abcdefghijkl" + kFffd + "zyxwvutsrq"},
  };
  return cases;
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnceAndValidatesTheSameWay) {
  for (const auto& c : tricky_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumox::to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(reference_lossy(c.in), c.out);
    // Input is valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(lumox::is_valid_utf8(c.in), c.in == c.out);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(lumox::to_utf8_lossy(std::span<const std::uint8_t>(bytes, c.in.size())), c.out);
  }
}

TEST(Utf8, CodePointsAreTheLossyTextsCharactersOneByOne) {
  for (const auto& c : tricky_cases()) {
    SCOPED_TRACE(c.name);
    std::string again;
    // Re-encoding the code points one by one must rebuild the lossy text, so the two functions
    // read the bytes alike.
    for (char32_t cp : lumox::to_code_points_lossy(c.in)) lumox::append_utf8(again, cp);
    EXPECT_EQ(again, c.out);
  }
  EXPECT_EQ(lumox::to_code_points_lossy("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
}

TEST(Utf8Decoder, GivesTheSameTextWhereverTheStreamIsCut) {
  for (const auto& c : tricky_cases()) {
    SCOPED_TRACE(c.name);
    // Every pair of cut points, empty pieces allowed, yields three pieces that must decode to the
    // expected text.
    for (std::size_t cut1 = 0; cut1 <= c.in.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= c.in.size(); ++cut2) {
        EXPECT_EQ(decode_pieces({c.in.substr(0, cut1), c.in.substr(cut1, cut2 - cut1), c.in.substr(cut2)}), c.out)
            << cut1 << "," << cut2;
      }
    }
    // One piece per byte splits every multi-byte character across calls.
    std::vector<std::string> bytes;
    for (char b : c.in) bytes.emplace_back(1, b);
    EXPECT_EQ(decode_pieces(bytes), c.out);
  }
}

TEST(Utf8Decoder, HoldsBackAnUnfinishedCharacterForTheNextRead) {
  Utf8Decoder decoder;
  // The lone lead byte is held back and comes out with its continuation in the next call.
  EXPECT_EQ(decoder.feed("x\xC3"), "x");
  EXPECT_EQ(decoder.feed("\xA9y\xF0\x9F"), "\xC3\xA9y");
  // The four-byte character needs two more calls before it is complete.
  EXPECT_EQ(decoder.feed("\x98"), "");
  EXPECT_EQ(decoder.feed("\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decoder.feed("\xE2"), "");
  // finish turns the held lead into one U+FFFD, a second finish gives nothing, and the decoder
  // then works afresh.
  EXPECT_EQ(decoder.finish(), kFffd);
  EXPECT_EQ(decoder.finish(), "");
  EXPECT_EQ(decoder.feed("again"), "again");
}

TEST(Utf8, AgreesWithTheDefinitionOnRandomBytes) {
  // Bytes drawn mostly from the lead and continuation ranges, where the rules have their edges.
  std::mt19937 random(20261216);
  // The alphabet holds ASCII samples and the bytes at the edges of each lead and continuation
  // range.
  const std::vector<unsigned char> alphabet = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                               0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // Inputs are zero to twelve bytes, long enough for several sequences in a row.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string in;
    for (std::size_t k = length(random); k > 0; --k) in.push_back(static_cast<char>(alphabet[pick(random)]));
    const std::string expected = reference_lossy(in);
    ASSERT_EQ(lumox::to_utf8_lossy(in), expected) << testing::PrintToString(in);
    ASSERT_EQ(lumox::is_valid_utf8(in), expected == in) << testing::PrintToString(in);
    // One cut at the middle checks the streaming path against the same reference.
    const std::size_t cut = in.size() / 2;
    ASSERT_EQ(decode_pieces({in.substr(0, cut), in.substr(cut)}), expected) << testing::PrintToString(in);
  }
}

TEST(Utf8Decoder, CopiesWellFormedRunsAsTheByteWisePathWouldDecodeThem) {
  // Runs of ASCII longer than a word, every kind of sequence and every kind of fault, cut at every
  // place: whole pieces take the run path, single bytes the byte-wise one.
  const std::string text = std::string(19, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xE2\x82\xAC\xF0\x9F\x98\x80" +
                           "\x80\xC0\xAF\xED\xA0\x80\xE2\x82" + std::string(8, 'c') + "\xF4\x90\x80\x80\xF5\xC3" +
                           std::string(17, 'd') + "\xF0\x9F\x98";
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  // Single-byte pieces never give the run path a whole multi-byte character, so this result is the
  // byte-wise baseline.
  const std::string want = decode_pieces(bytes);
  EXPECT_EQ(want, reference_lossy(text));
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(decode_pieces({text.substr(0, cut), text.substr(cut)}), want) << cut;
  EXPECT_EQ(lumox::to_utf8_lossy(text), want);
  // Twenty ASCII bytes go through the eight-byte scan before the final sequence is checked; a
  // cut-off or surrogate sequence must still fail.
  EXPECT_TRUE(lumox::is_valid_utf8(std::string(20, 'x') + "\xE2\x82\xAC"));
  EXPECT_FALSE(lumox::is_valid_utf8(std::string(20, 'x') + "\xE2\x82"));
  EXPECT_FALSE(lumox::is_valid_utf8(std::string(20, 'x') + "\xED\xA0\x80"));
}

}  // namespace
