// File-system steps of the store with the operating system's own error texts, in the form
// "File exists (os error 17)" that the daemon's replies carry (lumox::os_error_text).
#pragma once

#include <filesystem>
#include <string>

#include "lumox/result.hpp"

namespace lumox::db {

// Creates a folder and every missing parent with permission bits 0777 (narrowed by the umask).
// An existing folder is success; an existing non-folder fails with EEXIST.
Result<void> create_dir_all(const std::filesystem::path& dir);

// True when the path can be examined, symbolic links followed (a broken link is missing).
bool path_exists(const std::filesystem::path& path);

// Who may read a file that `write_file_atomic` writes.
enum class FileAccess {
  owner_only,  // 0600 from its creation on, whatever the file had before (keys)
  // What the file had: its permission bits (0666 narrowed by the umask for a new file), and a
  // symbolic link stays a link, the file it points to being the one replaced.
  as_before,
};

// Writes `bytes` to a new file beside `target`, syncs it, renames it over `target` and syncs the
// folder, so the file holds the old content or the new one, never a piece, also after a crash.
// The temporary file is named ".<target name>.<pid>.<n>.tmp"; ones that a killed writer left are
// removed first. A failure leaves `target` as it was and carries the OS text.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access);

// Removes the temporary files of `write_file_atomic` for `target` that no live writer uses.
void remove_stale_temp_files(const std::filesystem::path& target);

// Reads a whole file; failures carry the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumox::db
