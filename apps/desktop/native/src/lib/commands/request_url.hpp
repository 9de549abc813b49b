// URL handling of the desktop's outgoing requests: the absolute-URL check and normal form that
// error texts show, and the percent-encoding of route values and query values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::commands {

struct ParsedUrl {
  std::string scheme;  // lower case, without ':'
  std::string host;    // lower case for the special schemes; empty when the URL has none
  bool has_host = false;
  std::string href;     // the whole URL in normal form, fragment included
  std::string request;  // what goes on the wire: href without its fragment
};

// Parses text as an absolute URL (WHATWG rules) and brings it into the normal form that the
// error texts show (scheme and host in lower case, the default port dropped, dot segments
// resolved, unsafe bytes percent-encoded). nullopt when the text is not an absolute URL at all.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// True for http and https, the only schemes the desktop's requests may use.
bool is_http_scheme(const ParsedUrl& url);

// Writes every byte other than the RFC 3986 unreserved characters as %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// One route value as one path segment. Empty, "." and ".." would change which route the path
// names, so they are refused with a text that names the argument.
Result<std::string> route_segment(std::string_view argument, std::string_view value);

}  // namespace lumox::commands
