// The front end's files as the program carries them: one Brotli stream per file, keyed by its
// path inside the built front-end folder ("/index.html", "/assets/index-….js"), plus the script
// hashes a content-security policy would need. The data itself is constant and lives in the
// program image; these types only point at it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumox::desktop::assets {

struct StoredAsset {
  std::string_view key;                  // "/" + the file's path, "/" separators
  std::span<const std::uint8_t> stream;  // one complete Brotli stream of the file's bytes
};

// The inline-script hashes of one HTML page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  // `entries` must be sorted by key (byte order) and hold each key once: lookup is a binary
  // search over them. The generated table is written that way; a test table is built so.
  EmbeddedAssets(std::span<const StoredAsset> entries, std::span<const std::string_view> script_hashes,
                 std::span<const PageScriptHashes> page_hashes)
      : entries_(entries), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // The stored stream under exactly this key, case included.
  std::optional<std::span<const std::uint8_t>> stored(std::string_view key) const;
  // The file's bytes, decoded afresh on every call; nothing when the key is absent or its
  // stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  std::span<const StoredAsset> entries() const { return entries_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const PageScriptHashes> page_hashes() const { return page_hashes_; }

 private:
  std::span<const StoredAsset> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageScriptHashes> page_hashes_;
};

// Decodes one complete Brotli stream. Fails on a corrupt or truncated stream and on bytes left
// over after the stream's end.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream);

// The table built into this program from the front end's build output.
EmbeddedAssets embedded_assets();

}  // namespace lumox::desktop::assets
