// Mounts that only the calling thread sees: a small tmpfs that fills up, a folder made read-only.
// The thread moves into a mount namespace of its own first (as root directly, other users inside
// a user namespace mapping only their own ids), whose mounts never propagate to the machine's, so
// a test can make a full disk or a read-only folder without privileges over anyone else's files.
// Handlers called in-process on that thread see the mounts as any program would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace lumox::test {

class PrivateMounts {
 public:
  // Enters the namespace; `failure()` tells why that did not work (a test skips then).
  PrivateMounts();
  // Every mount made through this object is detached, newest first.
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  const std::string& failure() const { return failure_; }

  // A tmpfs of `bytes` (rounded up to whole pages) on the existing folder `dir`. Gives an empty
  // text, or why it failed.
  std::string tmpfs(const std::filesystem::path& dir, std::size_t bytes);
  // The existing folder `dir`, bound onto itself read-only.
  std::string read_only(const std::filesystem::path& dir);
  void unmount(const std::filesystem::path& dir);

 private:
  std::string failure_;
  std::vector<std::filesystem::path> mounted_;
};

// Fills the file system that holds `file` by writing the file in whole pages until the next page
// no longer fits, then gives `leave` pages back; gives the file's size.
std::size_t fill_disk(const std::filesystem::path& file, std::size_t leave = 0);

}  // namespace lumox::test
