// File-system steps of the store with the operating system's own error texts, in the form
// "File exists (os error 17)" that the daemon's replies carry.
#pragma once

#include <filesystem>
#include <string>

#include "lumox/result.hpp"

namespace lumox::db {

// "<strerror text> (os error <errno>)".
std::string os_error_text(int err);

// Creates a folder and every missing parent with permission bits 0777 (narrowed by the umask).
// An existing folder is success; an existing non-folder fails with EEXIST.
Result<void> create_dir_all(const std::filesystem::path& dir);

// True when the path can be examined, symbolic links followed (a broken link is missing).
bool path_exists(const std::filesystem::path& path);

// Writes `bytes` to a new file beside `target` (mode 0600 from its creation), syncs it and
// renames it over `target`, so readers see the old content or the new, never a mix.
Result<void> write_file_atomic_private(const std::filesystem::path& target, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` to it.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; failures carry the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumox::db
