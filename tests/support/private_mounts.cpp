/*
 * Enters a mount namespace of its own in the constructor and records why in `failure_` instead of
 * throwing. Each mount method returns that text at once when it is set. Mounts that succeed are
 * listed in `mounted_`, which `unmount` removes from singly and the destructor detaches newest
 * first. `fill_disk` fills a file system page by page until a write falls short.
 */
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumox::test {
namespace {

// Reads errno, so it must be called directly after the failing call, before anything else can
// change it.
std::string os_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// True only when one write takes the whole text.
bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The unit used both to round tmpfs sizes up and as the size of each write in `fill_disk`.
constexpr std::size_t kPage = 4096;

}  // namespace

PrivateMounts::PrivateMounts() {
  // Root can unshare a mount namespace directly; other users also need a user namespace that owns
  // it.
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure_ = os_failure("unshare(CLONE_NEWNS)");
      return;
    }
  } else {
    // The ids are read before unshare, because until the maps are written the new user namespace
    // reports the overflow id instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      failure_ = os_failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      return;
    }
    // setgroups must be denied before an unprivileged process may write gid_map. Each map line "id
    // id 1" maps only our own id onto itself.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      failure_ = os_failure("mapping the user namespace's ids");
      return;
    }
  }
  // Without this, mounts below a shared mount would appear in the machine's namespace too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failure_ = os_failure("making / private");
}

PrivateMounts::~PrivateMounts() {
  // Reverse order detaches a mount stacked on a folder before the one beneath it; MNT_DETACH does
  // not wait for busy files.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string PrivateMounts::tmpfs(const std::filesystem::path& dir, std::size_t bytes) {
  if (!failure_.empty()) return failure_;
  // The size is rounded up to whole pages: 5000 bytes gives (5000 + 4095) / 4096 = 2 pages, so
  // size=8192.
  const std::string options = "size=" + std::to_string((bytes + kPage - 1) / kPage * kPage) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return os_failure("mounting a tmpfs on " + dir.string());
  mounted_.push_back(dir);
  return {};
}

std::string PrivateMounts::read_only(const std::filesystem::path& dir) {
  if (!failure_.empty()) return failure_;
  // A bind mount cannot be made read-only in the same call, so the folder is bound onto itself
  // first and remounted read-only after.
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return os_failure("binding " + dir.string());
  // Recorded before the remount, so the bind is still detached later if the remount fails.
  mounted_.push_back(dir);
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return os_failure("making " + dir.string() + " read-only");
  return {};
}

void PrivateMounts::unmount(const std::filesystem::path& dir) {
  // Searches from the newest entry, so the most recent mount of that folder is removed. A folder
  // not mounted here is ignored.
  auto found = std::find(mounted_.rbegin(), mounted_.rend(), dir);
  if (found == mounted_.rend()) return;
  ::umount2(dir.c_str(), MNT_DETACH);
  // next(found).base() turns the reverse iterator into a forward iterator on the same element.
  mounted_.erase(std::next(found).base());
}

std::size_t fill_disk(const std::filesystem::path& file, std::size_t leave) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // A tmpfs takes or refuses a whole aligned page, so the file ends on a page boundary.
  const std::string page(kPage, 'f');
  std::size_t size = 0;
  // Each pass writes one page at the current end. The first short or failing write, such as on a
  // full disk, ends the loop.
  while (::pwrite(fd, page.data(), page.size(), static_cast<off_t>(size)) == static_cast<ssize_t>(page.size()))
    size += page.size();
  // min keeps the subtraction from wrapping below zero. With 10 pages written and `leave` = 2, the
  // size becomes 8 * 4096 = 32768; with `leave` = 20 it becomes 0.
  size -= std::min(size, leave * kPage);
  // Truncating hands the freed pages back to the file system; a failed truncate reports 0.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) size = 0;
  ::close(fd);
  return size;
}

}  // namespace lumox::test
