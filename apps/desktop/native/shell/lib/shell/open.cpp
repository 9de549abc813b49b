#include "lib/shell/open.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/platform/spawn.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop::shell {

bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

lumox::Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return lumox::fail("no program given");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return lumox::fail("argument holds a NUL byte");

  platform::SpawnSetup setup;
  setup.stdin_from_dev_null = true;
  if (int rc = platform::spawn_and_reap(argv, setup); rc != 0)
    return lumox::fail(lumox::os_error_text(rc));
  return {};
}

lumox::Result<void> open_url(std::string_view url) {
  if (!openable_url(url)) return lumox::fail(fmt::format("Not allowed to open url {}", url));
  return spawn_detached({"xdg-open", std::string(url)});
}

lumox::Result<void> open_folder(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (p.empty() || p[0] != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return lumox::fail(fmt::format("not an existing folder: {}", path));
  return spawn_detached({"xdg-open", p});
}

}  // namespace lumox::desktop::shell
