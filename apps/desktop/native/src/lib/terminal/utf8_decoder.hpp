// Turns a byte stream that arrives in arbitrary pieces into UTF-8 text. A character whose bytes are
// split between two pieces is held back and comes out whole with the next piece; bytes that can never
// form a character become U+FFFD, one replacement per maximal ill-formed subsequence (the rule that
// browsers and most decoders share), so the text never depends on where the pieces were cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumox::terminal {

class Utf8Decoder {
 public:
  // Decodes one piece and returns the text that is complete so far. Bytes of an unfinished character
  // at the end of the piece are kept for the next call.
  std::string feed(std::string_view bytes);

  // Ends the stream: an unfinished character left over becomes one U+FFFD.
  std::string finish();

 private:
  // Decodes one byte with the state below; `i` moves past it unless it starts afresh after an
  // ill-formed sequence. Well-formed runs never come here: they are copied whole.
  void step(unsigned char b, std::size_t& i, std::string& out);

  // Bytes of the character in progress, how many continuation bytes it still needs, and the allowed
  // range of the next continuation byte (narrower after E0, ED, F0 and F4).
  std::string pending_;
  int needed_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace lumox::terminal
