// How the front end's files are labelled when served: a small signature sniffer of our own and
// an extension table. The sniffer only recognises binary signatures and unmistakable markup:
// general-purpose "magic" databases guess at text and call scripts C or shell source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumox::desktop::assets {

// The type that a file's first bytes prove, if any.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes);

// The type of the file served for the requested path: ".svg" by name, then a sniffed type other
// than "text/plain", then the extension of `path`; everything else is "text/html".
std::string_view content_type(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace lumox::desktop::assets
