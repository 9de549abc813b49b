// The updater's one outgoing request: a GET with libcurl, its body kept in memory or handed on
// piece by piece, with a size limit and progress callbacks. Kept apart so that the rest of the updater is plain logic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

struct FetchOptions {
  std::uint64_t limit = 512u << 20;  // larger bodies are refused, announced ones before their body
  std::string accept;               // an Accept header, when not empty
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

// Follows up to five redirects between http and https addresses. Fails with a text naming the
// URL when nothing answers; any HTTP status is a success here and left to the caller.
lumox::Result<Fetched> fetch(const std::string& url, const FetchOptions& options);

}  // namespace lumox::desktop::updater
