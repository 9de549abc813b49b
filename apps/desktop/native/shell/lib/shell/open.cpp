/*
 * Checks a URL's scheme against four allowed ones and, only then, starts xdg-open on it without
 * waiting.
 */
#include "lib/shell/open.hpp"

#include <fmt/format.h>

#include "lib/platform/spawn.hpp"

namespace lumox::desktop::shell {

bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  // No colon means no scheme, so the URL is refused.
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  // Lowercases ASCII letters only, so "MailTo:x" gives scheme mailto and passes.
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

lumox::Result<void> open_url(std::string_view url) {
  if (!openable_url(url)) return lumox::fail(fmt::format("Not allowed to open url {}", url));
  return platform::spawn_detached({"xdg-open", std::string(url)});
}

}  // namespace lumox::desktop::shell
