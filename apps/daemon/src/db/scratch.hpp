// The daemon's own scratch entries beside the files and folders it replaces: temporary files,
// staged and parked folders. Each name carries the id of the process that made it, so that what a
// killed daemon left behind can be told from what a live writer is still using.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumox::db {

// The scratch folders of the project and skill routes, each beside the folders it stands for.
// A parked folder is between two places while its row changes; its tail is "." and the name of
// its owner (a project id, a skill's folder name), so that the row can say where it belongs.
inline constexpr std::string_view kParkedPrefix = ".moving.";
// A skill being fetched, not yet complete.
inline constexpr std::string_view kStagedPrefix = ".installing.";
// A folder on its way out.
inline constexpr std::string_view kDiscardedPrefix = ".removing.";

// A scratch path of this process, "<folder>/<prefix><pid>.<n><tail>", counted as in use until the
// object is destroyed. Nothing is created on disk.
class ScratchPath {
 public:
  ScratchPath(const std::filesystem::path& folder, std::string_view prefix, std::string_view tail = {});
  ~ScratchPath();
  ScratchPath(const ScratchPath&) = delete;
  ScratchPath& operator=(const ScratchPath&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ScratchName {
  std::int64_t pid = 0;
  std::string tail;  // what follows "<pid>.<n>"
};

// Reads "<prefix><pid>.<n><tail>"; nothing when the name has another form.
std::optional<ScratchName> parse_scratch_name(std::string_view name, std::string_view prefix);

// True when the entry at `path`, named for process `pid`, belongs to no live writer: this
// process does not use it, or the process is gone, or it has not changed for ten minutes (its
// number now names another program).
bool scratch_is_stale(const std::filesystem::path& path, std::int64_t pid);

// The stale regular files "<prefix><pid>.<n><tail>" directly in `folder`.
std::vector<std::filesystem::path> stale_scratch_files(const std::filesystem::path& folder, std::string_view prefix,
                                                       std::string_view tail);

// Removes the stale regular files "<prefix><pid>.<n><tail>" directly in `folder`. Failures are
// ignored: a leftover that cannot be removed now is tried again next time.
void remove_stale_scratch_files(const std::filesystem::path& folder, std::string_view prefix, std::string_view tail);

}  // namespace lumox::db
