// Answers the requests of the window's custom scheme from the embedded front end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/assets/asset_table.hpp"

namespace lumox::desktop::assets {

struct AssetResponse {
  int status = 200;
  std::string content_type;  // the bare media type, e.g. "text/html"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Serves `url` (a URL of the scheme and host that `origin` names, such as
// "lumox-app://localhost/assets/index.js?v=2"). Unknown paths fall back to the start page so that
// every route-like path shows the application; only a missing or corrupt start page gives 500.
AssetResponse resolve(const EmbeddedAssets& assets, std::string_view url, std::string_view origin);

// The same, with its log lines (each miss at debug, a total failure at error) handed to `note`
// instead of the process's logger.
enum class Note { Debug, Error };
using NoteSink = std::function<void(Note, const std::string&)>;
AssetResponse resolve(const EmbeddedAssets& assets, std::string_view url, std::string_view origin,
                      const NoteSink& note);

// The path part of `url` as the resolver looks it up: query and fragment cut, `origin` removed,
// one trailing "/" dropped, percent-decoded (invalid UTF-8 as U+FFFD), "index.html" when empty,
// one leading "/" removed.
std::string request_path(std::string_view url, std::string_view origin);

// The keys tried for a request path, in order.
std::vector<std::string> candidate_keys(const std::string& path);

}  // namespace lumox::desktop::assets
