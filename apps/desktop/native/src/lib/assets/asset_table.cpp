/*
 * Finds a file's stored Brotli stream by key and decodes it into a fresh byte vector. `get` finds
 * the stream through `stored`, a binary search over the sorted entries, then hands it to
 * `decompress`. That function feeds the stream to the decoder through a 4096-byte input chunk and
 * collects output through a 4096-byte chunk, until the decoder reports the stream's end, a need
 * for input that is not there, or an error.
 */
#include "lib/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace lumox::desktop::assets {

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::stored(std::string_view key) const {
  // `lower_bound` returns the first entry whose key is not less than `key`, so a near miss
  // (looking up "/a.js" and landing on "/b.js") is rejected by the equality check below.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const StoredAsset& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return it->stream;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  auto stream = stored(key);
  if (!stream) return std::nullopt;
  return decompress(*stream);
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  // Small fixed buffers keep the work per request bounded in memory; the output starts at the
  // stored size because the plain file is at least that large in all but degenerate cases.
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> in_buf{};
  std::array<std::uint8_t, kChunk> out_buf{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();

  for (;;) {
    // Refills only once the decoder has taken the whole previous chunk; bytes it has not yet taken
    // stay counted in `avail_in`.
    if (avail_in == 0 && consumed < stream.size()) {
      std::size_t n = std::min(kChunk, stream.size() - consumed);
      std::copy_n(stream.data() + consumed, n, in_buf.data());
      consumed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // `next_out` marks how far the decoder wrote, so only the bytes it wrote are appended, on
    // every result.
    out.insert(out.end(), out_buf.data(), next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream must end exactly where the stored value ends.
        if (avail_in != 0 || consumed != stream.size()) return std::nullopt;
        return out;
      // The output chunk was full: the loop resets it and calls again without reading more input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated
        continue;
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

}  // namespace lumox::desktop::assets
