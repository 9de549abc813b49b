#include "db/recovery.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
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

// A folder with nothing in it, which a request made while the project's own folder was parked.
bool is_empty_folder(const fs::path& path) {
  if (!is_folder_entry(path)) return false;
  return entries(path).empty();
}

// Moves a parked folder to `home` when `home` is missing or empty; false when it did not move.
bool unpark_to(const fs::path& parked, const fs::path& home) {
  if (is_empty_folder(home)) ::rmdir(home.c_str());
  if (!is_missing(home)) return false;
  return rename_path(parked, home).ok();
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

// A change killed between putting a project's new AGENTS.md in place and keeping it left the old
// file under a second name. The row tells which text is current: when the file holds the row's
// instructions, the change was stored and the old file goes; otherwise the change was not stored
// (its transaction was undone) and the old file comes back. Without one row naming the folder
// nothing tells, and the new file stays.
void recover_instructions(const fs::path& folder, const std::optional<std::string>* instructions) {
  const fs::path file = folder / "AGENTS.md";
  for (const fs::path& old : stale_replaced_files(file)) {
    bool stored = instructions == nullptr;
    if (!stored) {
      auto current = read_file(file);
      stored = current && *instructions && *current == **instructions;
    }
    // An old file that cannot come back now stays for the next open.
    if (stored) ::unlink(old.c_str());
    else (void)rename_path(old, file);
  }
  remove_stale_temp_files(file);
}

void recover_projects(std::string_view ws, LockedDb& db) {
  const fs::path root = workspace_dir(ws) / "projects";
  // Each folder's instructions, for the folders that exactly one row names.
  std::map<std::string, std::optional<std::optional<std::string>>> instructions;
  if (auto rows = select_projects(db)) {
    for (const auto& project : *rows) {
      auto [slot, fresh] = instructions.try_emplace(project_folder_name(project), project.instructions);
      if (!fresh) slot->second.reset();
    }
  }
  const auto instructions_of = [&](const std::string& folder) -> const std::optional<std::string>* {
    auto found = instructions.find(folder);
    return found == instructions.end() || !found->second ? nullptr : &*found->second;
  };
  for (const std::string& name : entries(root)) {
    const fs::path path = root / name;
    const auto parked = stale_scratch_folder(root, name, kParkedPrefix);
    if (!parked) {
      // A project folder: a killed write of its AGENTS.md may have left its scratch files.
      if (is_folder_entry(path)) recover_instructions(path, instructions_of(name));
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
    const std::string folder = project_folder_name(**project);
    const fs::path home = project_dir(ws, folder);
    if (unpark_to(path, home)) recover_instructions(home, instructions_of(folder));
  }
}

void recover_skills(std::string_view ws, LockedDb& db) {
  const fs::path root = skills_dir(ws);
  for (const std::string& name : entries(root)) {
    const fs::path path = root / name;
    const bool leftover =
        stale_scratch_folder(root, name, kStagedPrefix) || stale_scratch_folder(root, name, kDiscardedPrefix);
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
    if (is_missing(home)) (void)rename_path(path, home);
  }
}

}  // namespace

void restore_parked_project_folder(std::string_view ws, std::string_view id, const fs::path& home) {
  const fs::path root = workspace_dir(ws) / "projects";
  for (const std::string& name : entries(root)) {
    const auto parked = stale_scratch_folder(root, name, kParkedPrefix);
    if (!parked) continue;
    const auto owner = parked_owner(*parked);
    if (owner && *owner == id && unpark_to(root / name, home)) return;
  }
}

void recover_workspace_files(std::string_view ws, LockedDb& db) {
  remove_stale_temp_files(secrets_path(ws));
  recover_projects(ws, db);
  recover_skills(ws, db);
}

}  // namespace lumox::db
