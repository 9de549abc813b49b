// The updater's one outgoing request: a GET with libcurl, its body kept in memory or handed on
// piece by piece, with a size limit and progress callbacks. Kept apart so that the rest of the updater is plain logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

struct FetchOptions {
  std::uint64_t limit = 512u << 20;  // larger bodies are refused, announced ones before their body
  std::string accept;                // an Accept header, when not empty
  // 0: none. The whole exchange, connection included, must be done by then.
  std::chrono::milliseconds deadline{0};
  // 0: none. A transfer that gets under 1 KiB/s over any such window fails as too slow.
  std::chrono::seconds slow_window{0};
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<void(std::size_t chunk_length)> on_chunk;
  // When set, the body goes here piece by piece instead of into Fetched::body; false stops the
  // download (the caller knows why).
  std::function<bool(std::string_view piece)> on_data;
};

struct Fetched {
  long status = 0;
  std::string body;
};

// The failure of a download under 1 KiB/s, whatever window the configuration gives it.
inline constexpr const char* kTooSlowText = "the update download is too slow (under 1 KiB/s for 60 s)";

// Follows up to five redirects between http and https addresses. Fails with a text naming the
// URL when nothing answers; any HTTP status is a success here and left to the caller.
lumox::Result<Fetched> fetch(const std::string& url, const FetchOptions& options);

}  // namespace lumox::desktop::updater
