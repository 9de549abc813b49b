// Incremental readers of the providers' streamed replies. Each one is fed decoded text as chunks
// arrive and keeps only the unconsumed remainder, so memory holds at most one unfinished block.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/utf8.hpp"

namespace lumox::chat {

// Turns byte chunks into UTF-8 text, every ill-formed sequence replaced by U+FFFD. A character
// whose bytes are split between two chunks is held back and completed by the next chunk; a reply
// that ends inside a character adds nothing for it.
using Utf8StreamDecoder = lumox::Utf8Decoder;

// What a parser found, in the order found.
struct ReplyItem {
  enum class Kind {
    delta,  // a piece of the reply text
    error,  // the provider reported a failure inside the stream; nothing more is read
    stop,   // the reply says it is complete; nothing more is read
  };
  Kind kind;
  std::string text;
};

class ReplyParser {
 public:
  virtual ~ReplyParser() = default;
  // Consumes what it can of the pending text and the new text; incomplete input waits for more.
  // After an error or stop item nothing more is produced.
  virtual void feed(std::string_view text, std::vector<ReplyItem>& out) = 0;
};

enum class Dialect { anthropic, openai, ollama };

std::unique_ptr<ReplyParser> make_parser(Dialect dialect);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace lumox::chat
