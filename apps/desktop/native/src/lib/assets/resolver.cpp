/*
 * Answers a scheme request from the embedded assets. request_path turns the URL into a relative
 * path, and candidate_keys expands it into four keys. resolve tries them in order through
 * assets.get and builds the reply from the first that exists, taking the type from the request
 * path and the bytes. When every key misses, it returns a plain-text 500 naming the path.
 */
#include "lib/assets/resolver.hpp"

#include <fmt/format.h>

#include "lib/assets/content_type.hpp"
#include "lib/log/log.hpp"
#include "lumox/text.hpp"
#include "lumox/utf8.hpp"

namespace lumox::desktop::assets {
namespace {

// Media types that are text get an explicit charset: WebKit reads a scheme reply without one
// as windows-1252, and every text file of the front end is UTF-8.
std::string header_content_type(std::string_view type) {
  std::string value(type);
  if (type.starts_with("text/") || type == "application/json" || type == "application/ld+json" ||
      type == "image/svg+xml")
    value += "; charset=utf-8";
  return value;
}

}  // namespace

std::string request_path(std::string_view url, std::string_view origin) {
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  // A URL outside `origin` yields an empty path and so the start page.
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  // Only one trailing slash is dropped, before decoding, so "/docs/" becomes "docs" and later
  // tries "/docs/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  std::string decoded = lumox::to_utf8_lossy(lumox::percent_decode(path));
  if (decoded.empty()) return "index.html";
  // Only one leading slash goes: "//x" becomes "/x", which candidate_keys then keeps unprefixed.
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::vector<std::string> candidate_keys(const std::string& path) {
  std::vector<std::string> keys;
  // For "about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html"; the
  // last makes every unknown path fall back to the start page.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    keys.push_back(candidate.starts_with('/') ? candidate : "/" + candidate);
  }
  return keys;
}

AssetResponse resolve(const EmbeddedAssets& assets, std::string_view url, std::string_view origin) {
  return resolve(assets, url, origin, [](Note level, const std::string& text) {
    log::write(level == Note::Debug ? log::Level::Debug : log::Level::Error, log::kTarget, text);
  });
}

AssetResponse resolve(const EmbeddedAssets& assets, std::string_view url, std::string_view origin,
                      const NoteSink& note) {
  const std::string path = request_path(url, origin);
  const std::vector<std::string> keys = candidate_keys(path);

  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each retry is logged before the key it is about to try.
    if (i > 0) note(Note::Debug, fmt::format("asset {} not found, trying {}", path, keys[i]));
    auto bytes = assets.get(keys[i]);
    if (!bytes) continue;

    AssetResponse response;
    // The type comes from the request path, not the matched key, so "about" served from
    // "/about.html" depends on sniffing the bytes, and failing that the unknown "about" extension
    // gives text/html.
    response.content_type = std::string(content_type(path, *bytes));
    // HTML is passed through lossy UTF-8 so invalid bytes become U+FFFD and the body agrees with
    // the charset header.
    if (keys[i].ends_with(".html")) {
      std::string text = lumox::to_utf8_lossy(std::span<const std::uint8_t>(*bytes));
      response.body.assign(text.begin(), text.end());
    } else {
      response.body = std::move(*bytes);
    }
    response.headers = {{"Content-Type", header_content_type(response.content_type)},
                        {"Access-Control-Allow-Origin", std::string(origin)}};
    return response;
  }

  std::string error = "asset not found: " + path;
  note(Note::Error, error);
  AssetResponse response;
  response.status = 500;
  response.content_type = "text/plain";
  // Unlike a success reply, the error reply carries no Access-Control-Allow-Origin header.
  response.headers = {{"Content-Type", header_content_type(response.content_type)}};
  response.body.assign(error.begin(), error.end());
  return response;
}

}  // namespace lumox::desktop::assets
