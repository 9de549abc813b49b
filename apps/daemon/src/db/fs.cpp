#include "db/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "db/faults.hpp"
#include "db/scratch.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::db {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

// The system calls of the store's file steps, each first asking the fault injector of tests.
int sys_mkdir(const char* path) {
  if (const int err = faults::check(faults::Call::mkdir, path)) {
    errno = err;
    return -1;
  }
  return ::mkdir(path, 0777);
}
int sys_fsync(int fd, const char* path) {
  if (const int err = faults::check(faults::Call::sync, path)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}
int sys_rename(const char* from, const char* to) {
  if (const int err = faults::check(faults::Call::rename, from, to)) {
    errno = err;
    return -1;
  }
  return ::rename(from, to);
}
int sys_link(const char* from, const char* to) {
  if (const int err = faults::check(faults::Call::link, from, to)) {
    errno = err;
    return -1;
  }
  return ::link(from, to);
}
int sys_unlink(const char* path) {
  if (const int err = faults::check(faults::Call::unlink, path)) {
    errno = err;
    return -1;
  }
  return ::unlink(path);
}
int sys_create(const char* path, mode_t mode) {
  if (const int err = faults::check(faults::Call::open, path)) {
    errno = err;
    return -1;
  }
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_all(int fd, const char* path, std::string_view bytes) {
  while (!bytes.empty()) {
    if (const int err = faults::check(faults::Call::write, path)) return os_error(err);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (sys_mkdir(dir.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent); !made) return made;
      if (sys_mkdir(dir.c_str()) == 0) return {};
      err = errno;
    }
  }
  // Another thread may have made it meanwhile, or it was there already.
  if (is_folder(dir)) return {};
  return os_error(err);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

std::string temp_prefix(const fs::path& target) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal added to a temporary string.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += '.';
  return prefix;
}
constexpr std::string_view kTempTail = ".tmp";
constexpr std::string_view kOldTail = ".old";

// Makes a rename inside `folder` survive a crash of the machine, not only of the process.
int sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (sys_fsync(dir.get(), folder.c_str()) != 0) return errno;
  return 0;
}

// The file that a write of `target` replaces: the end of a symbolic link, so the link stays.
fs::path file_behind(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char* real = ::realpath(target.c_str(), nullptr);
  if (!real) return target;
  fs::path resolved(real);
  std::free(real);
  return resolved;
}

}  // namespace

std::vector<fs::path> stale_replaced_files(const fs::path& target) {
  return stale_scratch_files(target.parent_path(), temp_prefix(target), kOldTail);
}

void remove_stale_temp_files(const fs::path& target) {
  remove_stale_scratch_files(target.parent_path(), temp_prefix(target), kTempTail);
}

struct FileReplacement::Steps {
  fs::path target;
  std::unique_ptr<ScratchPath> staged;  // the new content until it is placed
  std::unique_ptr<ScratchPath> old;     // the old file's second name while the change can be undone
  bool placed = false;
  bool had_old = false;
  // The old file could not be put back: it stays under its second name, the only copy of the old
  // content, for the next open to put right by the change's record.
  bool old_stays = false;

  ~Steps() {
    if (!placed && staged) ::unlink(staged->path().c_str());
    if (old && !old_stays) ::unlink(old->path().c_str());
  }
};

FileReplacement::FileReplacement(std::unique_ptr<Steps> steps) : steps_(std::move(steps)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::stage(const fs::path& link_or_file, std::string_view bytes,
                                               FileAccess access) {
  auto steps = std::make_unique<Steps>();
  steps->target = access == FileAccess::as_before ? file_behind(link_or_file) : link_or_file;
  const fs::path& target = steps->target;
  remove_stale_temp_files(target);
  steps->staged = std::make_unique<ScratchPath>(target.parent_path(), temp_prefix(target), kTempTail);
  const char* temp_name = steps->staged->path().c_str();
  UniqueFd fd(sys_create(temp_name, access == FileAccess::owner_only ? 0600 : 0666));
  if (fd.get() < 0) {
    const int err = errno;
    steps->staged.reset();  // nothing was made to remove
    return os_error(err);
  }
  if (access == FileAccess::as_before) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return os_error(errno);
  }
  if (auto written = write_all(fd.get(), temp_name, bytes); !written) return std::move(written).error();
  if (sys_fsync(fd.get(), temp_name) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return FileReplacement(std::move(steps));
}

Result<void> FileReplacement::place() {
  Steps& s = *steps_;
  // The old file keeps a second name, which costs no copy of its content, until the change is
  // kept or undone. Only a plain file has one: a folder in the file's place makes the rename fail.
  struct stat st {};
  s.had_old = ::lstat(s.target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (s.had_old) {
    s.old = std::make_unique<ScratchPath>(s.target.parent_path(), temp_prefix(s.target), kOldTail);
    if (sys_link(s.target.c_str(), s.old->path().c_str()) != 0) {
      const int err = errno;
      s.old.reset();
      return os_error(err);
    }
  }
  if (sys_rename(s.staged->path().c_str(), s.target.c_str()) != 0) {
    const int err = errno;
    if (s.old) {
      sys_unlink(s.old->path().c_str());
      s.old.reset();
    }
    return os_error(err);
  }
  s.placed = true;
  // The new content is in place; a folder that cannot be synced only weakens the guarantee
  // against a power cut, so it does not turn the write into a failure.
  (void)sync_folder(s.target.parent_path());
  return {};
}

void FileReplacement::undo() {
  if (!steps_ || !steps_->placed) return;
  Steps& s = *steps_;
  if (s.old) {
    if (sys_rename(s.old->path().c_str(), s.target.c_str()) == 0) {
      s.old.reset();
    } else {
      s.old_stays = true;
    }
  } else if (!s.had_old) {
    sys_unlink(s.target.c_str());
  }
  (void)sync_folder(s.target.parent_path());
  steps_.reset();
}

void FileReplacement::keep() { steps_.reset(); }

Result<void> write_file_atomic(const fs::path& link_or_file, std::string_view bytes, FileAccess access) {
  auto replacement = FileReplacement::stage(link_or_file, bytes, access);
  if (!replacement) return std::move(replacement).error();
  // Nothing follows that could want the old content back, so it gets no second name.
  FileReplacement::Steps& s = *replacement->steps_;
  if (sys_rename(s.staged->path().c_str(), s.target.c_str()) != 0) return os_error(errno);
  s.placed = true;
  (void)sync_folder(s.target.parent_path());
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (sys_rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace lumox::db
