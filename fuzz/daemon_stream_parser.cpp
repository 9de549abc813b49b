// The readers of the providers' streamed replies (server-sent events for the two cloud
// providers, one JSON object a line for the local model server), through their public interface:
// bytes go through the UTF-8 decoder and then the parser, as the chat engine feeds them. Every
// input is read by all three dialects, once whole and once cut into pieces whose sizes are drawn
// from the input itself; the items found must not depend on where the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/utf8.hpp"
#include "main/chat/stream_parser.hpp"

namespace {

using namespace lumox::chat;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "daemon_stream_parser: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Reading {
  std::string text;  // everything the decoder gave
  std::vector<ReplyItem> items;
};

Reading read(Dialect dialect, std::string_view bytes, std::uint64_t cuts) {
  Reading r;
  Utf8StreamDecoder decoder;
  auto parser = make_parser(dialect);
  while (!bytes.empty()) {
    std::size_t n = bytes.size();
    if (cuts != 0) {
      // 1 to 64 bytes a piece, the sizes taken from successive bits of the hash.
      n = std::min<std::size_t>(n, 1 + (cuts & 63));
      cuts = (cuts >> 6) | (cuts << 58);
    }
    std::string decoded = decoder.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    r.text += decoded;
    const std::size_t before = r.items.size();
    const bool finished =
        before > 0 && (r.items.back().kind == ReplyItem::Kind::error || r.items.back().kind == ReplyItem::Kind::stop);
    parser->feed(decoded, r.items);
    if (finished && r.items.size() != before) fault("items after the end of the reply", decoded);
  }
  return r;
}

bool same(const std::vector<ReplyItem>& a, const std::vector<ReplyItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
  }
  return true;
}

std::uint64_t hash(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h | 1;  // never 0, which means "whole"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint64_t cuts = hash(bytes);
  for (Dialect dialect : {Dialect::anthropic, Dialect::openai, Dialect::ollama}) {
    const Reading whole = read(dialect, bytes, 0);
    const Reading pieces = read(dialect, bytes, cuts);
    if (!lumox::is_valid_utf8(whole.text)) fault("decoded text is not UTF-8", whole.text);
    // The decoder holds back an unfinished last character, so both readings end alike.
    if (whole.text != pieces.text) fault("decoded text depends on the cuts", whole.text);
    if (!same(whole.items, pieces.items)) fault("items depend on the cuts", bytes);
    for (const ReplyItem& item : whole.items) {
      if (!lumox::is_valid_utf8(item.text)) fault("an item's text is not UTF-8", item.text);
    }
    (void)trim_white_space(whole.text);
  }
  return 0;
}
