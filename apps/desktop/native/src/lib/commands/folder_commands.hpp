// The workspace folder commands: `workspace_path` gives (and creates) a workspace's folder under the
// home folder; `open_workspace_folder` also prepares it (hides the daemon's `.internal`, writes the
// README when there is none) and opens it in the file manager.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

// The README written into a workspace folder that has none (574 bytes).
extern const std::string_view kWorkspaceReadme;

// Starts the file manager on a folder without waiting for it.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual Result<void> open_folder(const std::string& path) = 0;
};

// `xdg-open` found along PATH, started with the folder as its one argument and reaped in the
// background. Only an absolute path of an existing folder is opened.
FolderOpener& system_folder_opener();

// A workspace id must be one plain folder name: not empty, not "." or "..", no "/" and no NUL.
Result<void> check_workspace_id(std::string_view workspace);

// Hides a folder in the file manager. Nothing to do here: the folders it is used for already begin
// with a dot, which Linux file managers hide.
void hide_folder(const std::string& path);

Result<nlohmann::ordered_json> workspace_path(const std::string& workspace);
Result<nlohmann::ordered_json> open_workspace_folder(const std::string& workspace, FolderOpener& opener);

}  // namespace lumox::commands
