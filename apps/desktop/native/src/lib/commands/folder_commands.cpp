#include "lib/commands/folder_commands.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/platform/spawn.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"
#include "lumox/utf8.hpp"
#include "lumox/workspace_id.hpp"

namespace lumox::commands {

const std::string_view kWorkspaceReadme =
    "# Lumox workspace\n"
    "\n"
    "This folder is managed by the Lumox desktop app. Each subfolder under `projects/`\n"
    "is one project \u2014 its `AGENTS.md` is the project's shared instructions, used by every\n"
    "chat and agent run inside that project.\n"
    "\n"
    "## Layout\n"
    "\n"
    "- `projects/<slug>/AGENTS.md` \u2014 project instructions (edit here or in the app)\n"
    "- `projects/<slug>/` \u2014 drop knowledge files here for the project\n"
    "- `skills/<name>/` \u2014 installed Claude Skills bundles\n"
    "- `.internal/` \u2014 Lumox's local database. Don't edit.\n"
    "\n"
    "Safe to back up the whole folder. Safe to edit `AGENTS.md` files directly.\n";

namespace {

Error io_error(int err) { return Error(lumox::os_error_text(err)); }

// The workspace folder, created with its parents. Gives the path or the failure's text.
Result<std::string> ensure_workspace_folder(const std::string& workspace) {
  if (auto ok = check_workspace_id(workspace); !ok) return std::move(ok).error();
  const char* home = std::getenv("HOME");
  if (home == nullptr || !lumox::is_valid_utf8(home)) return Error("no $HOME");
  const std::filesystem::path folder = std::filesystem::path(home) / ".lumox" / "workspaces" / workspace;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return io_error(ec.value());
  // create_directories accepts an existing file in the last place only when it is a folder; check
  // so that a file or a dangling link there is reported rather than used.
  if (!std::filesystem::is_directory(folder, ec)) return io_error(ENOTDIR);
  return folder.string();
}

// Writes the README only when nothing exists under its name. The file is created exclusively and
// never through a symbolic link, so a link planted there cannot make us write elsewhere.
void write_readme_if_missing(const std::string& folder) {
  const std::string path = folder + "/README.md";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  lumox::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return;
  std::string_view rest = kWorkspaceReadme;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The one place where the program opens a folder: the workspace folder and a project's folder both
// come here.
class XdgOpener final : public FolderOpener {
 public:
  Result<void> open_folder(const std::string& path) override {
    struct stat st {};
    // Only an absolute path of an existing folder is handed on, as one argv element, so a daemon's
    // reply can never make the opener treat it as an option, a URL or a relative file.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      return Error("not an existing folder: " + path);

    // The file manager starts clean (see spawn_clean) and nobody waits for it.
    return desktop::platform::spawn_detached({"xdg-open", path});
  }
};

}  // namespace

FolderOpener& system_folder_opener() {
  static XdgOpener opener;
  return opener;
}

Result<void> check_workspace_id(std::string_view workspace) {
  if (!lumox::is_valid_workspace_id(workspace)) return Error("invalid workspace id");
  return {};
}

void hide_folder(const std::string&) {}

Result<nlohmann::ordered_json> workspace_path(const std::string& workspace) {
  auto folder = ensure_workspace_folder(workspace);
  if (!folder) return std::move(folder).error();
  return nlohmann::ordered_json(lumox::to_utf8_lossy(*folder));
}

Result<nlohmann::ordered_json> open_workspace_folder(const std::string& workspace, FolderOpener& opener) {
  auto folder = ensure_workspace_folder(workspace);
  if (!folder) return std::move(folder).error();
  const std::string internal = *folder + "/.internal";
  struct stat st {};
  if (::stat(internal.c_str(), &st) == 0) hide_folder(internal);
  write_readme_if_missing(*folder);
  if (auto opened = opener.open_folder(*folder); !opened) return std::move(opened).error();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumox::commands
