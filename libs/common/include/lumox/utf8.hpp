// UTF-8 checks and lossy decoding. Ill-formed input becomes U+FFFD, one replacement for each
// maximal ill-formed subpart (the WHATWG and Unicode recommendation), so the text never depends on
// where a stream was cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumox {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed character at the start of the bytes, or 0 when none starts there
// (or they are empty).
std::size_t utf8_char_length(std::string_view bytes);

// The bytes as UTF-8 text with every maximal ill-formed subpart replaced by one U+FFFD; a
// character cut off by the end is one such subpart.
std::string to_utf8_lossy(std::string_view bytes);
std::string to_utf8_lossy(std::span<const std::uint8_t> bytes);

// The code points of the bytes read as to_utf8_lossy reads them.
std::u32string to_code_points_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (below U+110000, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// Decodes a byte stream that arrives in arbitrary pieces. A character whose bytes are split
// between two pieces is held back and comes out whole with the next piece.
class Utf8Decoder {
 public:
  // Decodes one piece and returns the text that is complete so far. Bytes of an unfinished
  // character at the end of the piece are kept for the next call.
  std::string feed(std::string_view bytes);

  // Ends the stream: an unfinished character left over becomes one U+FFFD.
  std::string finish();

  // True when no character is in progress: a piece that is well-formed UTF-8 as it stands then
  // decodes to itself.
  bool idle() const { return needed_ == 0; }

 private:
  // Decodes one byte with the state below; `i` moves past it unless it starts afresh after an
  // ill-formed sequence. Well-formed runs never come here: they are copied whole.
  void step(unsigned char b, std::size_t& i, std::string& out);

  // Bytes of the character in progress, how many continuation bytes it still needs, and the
  // allowed range of the next continuation byte (narrower after E0, ED, F0 and F4).
  std::string pending_;
  int needed_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

}  // namespace lumox
