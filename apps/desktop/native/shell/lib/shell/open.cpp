#include "lib/shell/open.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/platform/spawn.hpp"

namespace lumox::desktop::shell {

bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

lumox::Result<void> open_url(std::string_view url) {
  if (!openable_url(url)) return lumox::fail(fmt::format("Not allowed to open url {}", url));
  return platform::spawn_detached({"xdg-open", std::string(url)});
}

lumox::Result<void> open_folder(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (p.empty() || p[0] != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return lumox::fail(fmt::format("not an existing folder: {}", path));
  return platform::spawn_detached({"xdg-open", p});
}

}  // namespace lumox::desktop::shell
