// Where a workspace's files live, which workspace ids are accepted, and how the daemon makes
// slugs, record identifiers and time stamps. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumox::db {

// The folder under which `.lumox` lies: `HOME`, read on every call. Unset or not UTF-8 gives ".",
// set but empty gives an empty path (so every path becomes relative to the working directory).
std::filesystem::path home_base();

// <home>/.lumox/workspaces/<ws>
std::filesystem::path workspace_dir(std::string_view ws);
// <workspace>/.internal, the daemon's private folder.
std::filesystem::path internal_dir(std::string_view ws);
// <workspace>/.internal/lumox.db
std::filesystem::path database_path(std::string_view ws);
// <workspace>/projects/<folder>; `folder` is the project's slug, or its id when it has none.
std::filesystem::path project_dir(std::string_view ws, std::string_view folder);
// <workspace>/skills
std::filesystem::path skills_dir(std::string_view ws);
// <workspace>/.internal/secrets.json
std::filesystem::path secrets_path(std::string_view ws);

// A project name as a folder name: alphanumerics lower-cased one code point at a time, every run
// of anything else one "-", no "-" at either end; "project" when nothing is left.
std::string slugify(std::string_view name);

// Whole seconds since the Unix epoch.
std::int64_t now_secs();
// The sub-second part of the clock in nanoseconds, as lower-case hexadecimal.
std::string nanos_hex();
// `nanos` (0 to 999,999,999) as lower-case hexadecimal without leading zeros ("0" for zero).
std::string nanos_hex_of(std::uint32_t nanos);

// "proj_{secs}_{hex}" and "c_{secs}_{hex}".
std::string project_id(std::int64_t secs, std::string_view hex);
std::string chat_id(std::int64_t secs, std::string_view hex);
// "skill_{folder}" with every "/" of the folder name replaced by "_".
std::string skill_id(std::string_view folder);

}  // namespace lumox::db
