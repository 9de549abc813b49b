// Puts a workspace's files in order after a daemon was killed in the middle of a change.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/connection_cache.hpp"

namespace lumox::db {

// Parked project and skill folders go where their rows now say, or away when no row wants them;
// staged and discarded folders and temporary files that no live writer uses are removed. A folder
// that a row names as its own is never touched. Runs when the workspace's database is opened,
// before any request uses it. Failures are ignored: what cannot be put right now is tried again
// at the next start.
void recover_workspace_files(std::string_view ws, LockedDb& db);

// A folder of project `id` that a failed change left parked (and no live change uses) goes to
// `home`, the folder its row names, when `home` is missing or an empty folder: the user's files
// win over a folder made since. Failures are ignored.
void restore_parked_project_folder(std::string_view ws, std::string_view id, const std::filesystem::path& home);

}  // namespace lumox::db
