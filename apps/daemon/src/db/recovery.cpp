#include "db/recovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/scratch.hpp"
#include "db/store.hpp"

namespace lumox::db {

namespace fs = std::filesystem;

namespace {

// The names in a folder, read before anything in it is renamed or removed.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool is_folder_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void remove_folder(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A stale scratch folder `name` of one of `prefixes`: its parsed name, or nothing.
std::optional<ScratchName> stale_scratch_folder(const fs::path& folder, const std::string& name,
                                                std::string_view prefix) {
  auto parsed = parse_scratch_name(name, prefix);
  if (!parsed) return std::nullopt;
  const fs::path path = folder / name;
  if (!is_folder_entry(path) || !scratch_is_stale(path, parsed->pid)) return std::nullopt;
  return parsed;
}

// The owner named by a parked folder's tail ".<owner>".
std::optional<std::string> parked_owner(const ScratchName& parsed) {
  if (parsed.tail.size() < 2 || parsed.tail.front() != '.') return std::nullopt;
  return parsed.tail.substr(1);
}

void recover_projects(std::string_view ws, LockedDb& db) {
  const fs::path root = workspace_dir(ws) / "projects";
  for (const std::string& name : entries(root)) {
    const fs::path path = root / name;
    const auto parked = stale_scratch_folder(root, name, kParkedPrefix);
    if (!parked) {
      // A project folder: a killed write of its AGENTS.md may have left its temporary file.
      if (is_folder_entry(path)) remove_stale_temp_files(path / "AGENTS.md");
      continue;
    }
    const auto id = parked_owner(*parked);
    auto naming = count_projects_naming_folder(db, name);
    if (!id || !naming || *naming != 0) continue;
    auto project = get_project(db, *id);
    if (!project) continue;
    if (!*project) {
      // The project's deletion was stored; only its folder's removal was cut short.
      remove_folder(path);
      continue;
    }
    const fs::path home = project_dir(ws, project_folder_name(**project));
    if (is_missing(home) && std::rename(path.c_str(), home.c_str()) == 0) {
      remove_stale_temp_files(home / "AGENTS.md");
    }
  }
}

void recover_skills(std::string_view ws, LockedDb& db) {
  const fs::path root = skills_dir(ws);
  for (const std::string& name : entries(root)) {
    const fs::path path = root / name;
    const bool leftover = stale_scratch_folder(root, name, kStagedPrefix) ||
                          stale_scratch_folder(root, name, kDiscardedPrefix);
    const auto parked = leftover ? std::nullopt : stale_scratch_folder(root, name, kParkedPrefix);
    if (!leftover && !parked) continue;
    // An installed skill whose folder name happens to look like a scratch name stays.
    auto own = skill_recorded(db, skill_id(name));
    if (!own || *own) continue;
    if (leftover) {
      remove_folder(path);
      continue;
    }
    const auto folder = parked_owner(*parked);
    if (!folder) continue;
    auto recorded = skill_recorded(db, skill_id(*folder));
    if (!recorded) continue;
    if (!*recorded) {
      // Either an installation that was never stored or a removal that was: no row wants it.
      remove_folder(path);
      continue;
    }
    const fs::path home = root / *folder;
    if (is_missing(home)) std::rename(path.c_str(), home.c_str());
  }
}

}  // namespace

void recover_workspace_files(std::string_view ws, LockedDb& db) {
  remove_stale_temp_files(secrets_path(ws));
  recover_projects(ws, db);
  recover_skills(ws, db);
}

}  // namespace lumox::db
