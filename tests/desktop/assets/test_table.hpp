// Builds asset tables in memory for the resolver's tests, the same way the build step does.
#pragma once

#include <brotli/encode.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/assets/asset_table.hpp"

namespace lumox::desktop::assets::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// Owns the keys and streams that an EmbeddedAssets view points at.
class TestTable {
 public:
  // Files by key with their plain contents.
  explicit TestTable(const std::map<std::string, std::string>& files) {
    for (const auto& [key, plain] : files) add_stream(key, brotli(plain));
  }
  // Stores `stream` under `key` as it is (for corrupt entries).
  TestTable& add_stream(const std::string& key, std::vector<std::uint8_t> stream) {
    keys_.push_back(std::make_unique<std::string>(key));
    streams_.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(stream)));
    entries_.push_back({*keys_.back(), *streams_.back()});
    std::sort(entries_.begin(), entries_.end(),
              [](const StoredAsset& a, const StoredAsset& b) { return a.key < b.key; });
    return *this;
  }
  EmbeddedAssets view() const { return EmbeddedAssets(entries_, {}, {}); }

 private:
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> streams_;
  std::vector<StoredAsset> entries_;
};

}  // namespace lumox::desktop::assets::testing
