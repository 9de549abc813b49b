// The pieces of a skill installation that need no database: telling repositories from folders,
// naming the skill's folder, copying a folder and reading a skill's manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::skills {

enum class SourceKind { repository, path };

// A source is a repository when it begins with "http" (byte for byte, so "HTTPS://" is not one)
// or holds "git@" anywhere; everything else is a local path.
SourceKind kind_of(std::string_view source);

// "git" or "path", as recorded in `source_kind`.
std::string_view kind_name(SourceKind kind);

// The text after the last "/", with ".git" taken off its end as often as it stands there. May be
// empty, "." or "..", which name folders that always exist.
std::string repository_folder_name(std::string_view source);

// The last component of the path once repeated "/", a trailing "/" and inner "." components are
// left out; "skill" when that is not a plain name (the source is "/" or ".", or ends in "..").
std::string local_folder_name(std::string_view source);

// Copies a folder's entries into `target` (created when missing), folders recursively and
// everything else as file content with its permission bits, symbolic links followed. A folder met
// again below itself (a symbolic-link cycle, or the target inside the source) ends the copy
// with an error instead of copying for ever. What was copied before an error stays.
lumox::Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

struct SkillManifest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
};

// The `name`, `description` and `version` lines of a SKILL.md front matter; none when the file
// is missing, not UTF-8, has no front matter or no `name` line.
std::optional<SkillManifest> read_skill_manifest(const std::filesystem::path& file);
std::optional<SkillManifest> parse_skill_manifest(std::string_view text);

}  // namespace lumox::skills
