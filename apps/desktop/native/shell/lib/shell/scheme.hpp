// The application's own URL scheme, lumox-app://localhost/, through which the page is served.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumox::desktop::shell {

inline constexpr std::string_view kAppScheme = "lumox-app";
inline constexpr std::string_view kAppOrigin = "lumox-app://localhost";

// One reply of the custom scheme. `content_type` is also sent as a Content-Type header, because
// WebKit does not show the scheme's own content type to fetch().
struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Resolves a request of the scheme to a reply, given the whole request URL
// ("lumox-app://localhost/index.html?x"). Called on the main thread; it must not block long.
using SchemeProvider = std::function<SchemeResponse(std::string_view uri)>;

}  // namespace lumox::desktop::shell
