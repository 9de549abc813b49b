// File-system steps of the store with the operating system's own error texts, in the form
// "File exists (os error 17)" that the daemon's replies carry (lumox::os_error_text).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A replacement of one file made in steps, so that the old content can still come back after the
// new content is in place: a change that writes the file and then fails elsewhere (its row could
// not be stored) undoes the file too. `stage` writes and syncs the new content beside the target,
// which is where a full disk or a read-only folder stops it; `place` renames it over the target
// while the old file stays reachable under a scratch name; `undo` puts the old file back (or
// removes the new one when there was none), `keep` lets the old one go. Destroyed unplaced, the
// staged file is removed; destroyed placed, the new content is kept. The staged file has the name
// of `write_file_atomic`'s temporary files, which the next open removes when a killed writer left
// one; the old file's second name ends in ".old" instead (see `stale_replaced_files`).
class FileReplacement {
 public:
  static Result<FileReplacement> stage(const std::filesystem::path& target, std::string_view bytes, FileAccess access);
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // Fails with the OS text and leaves the target as it was (a folder in its place, for instance).
  Result<void> place();
  void undo();
  void keep();

 private:
  friend Result<void> write_file_atomic(const std::filesystem::path&, std::string_view, FileAccess);
  struct Steps;
  explicit FileReplacement(std::unique_ptr<Steps> steps);
  std::unique_ptr<Steps> steps_;
};

// The old files of `target` that `FileReplacement::place` kept under a second name and that no
// live writer uses: each is left by a change killed between putting the new file in place and
// keeping or undoing it, and only the change's record can tell which of the two is current.
std::vector<std::filesystem::path> stale_replaced_files(const std::filesystem::path& target);

// Removes the temporary files of `write_file_atomic` for `target` that no live writer uses.
void remove_stale_temp_files(const std::filesystem::path& target);

// rename(2), failing with the OS text.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file; failures carry the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumox::db
