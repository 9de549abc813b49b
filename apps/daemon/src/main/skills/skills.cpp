/*
 * Provides the steps of installing a skill that touch only the filesystem: classifying a source
 * string, deriving the folder name the skill is kept under, copying a local folder tree and
 * reading a SKILL.md front matter. The copy goes depth first and shares one set of (device, inode)
 * pairs for the folders being copied on the current path. A cycle through symbolic links, or a
 * target inside its source, therefore stops with ELOOP. The manifest reader returns nothing for
 * any unreadable or malformed file and leaves the fallback to the caller.
 */
#include "main/skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "db/fs.hpp"
#include "db/text.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"
#include "lumox/utf8.hpp"

namespace lumox::skills {

namespace fs = std::filesystem;

SourceKind kind_of(std::string_view source) {
  if (source.substr(0, 4) == "http" || source.find("git@") != std::string_view::npos) return SourceKind::repository;
  return SourceKind::path;
}

std::string_view kind_name(SourceKind kind) { return kind == SourceKind::repository ? "git" : "path"; }

std::string repository_folder_name(std::string_view source) {
  const auto slash = source.rfind('/');
  std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  while (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
  return std::string(name);
}

std::string local_folder_name(std::string_view source) {
  std::string_view last;
  bool any = false;
  std::size_t at = 0;
  // The <= bound visits the empty piece after a trailing slash as well. For example, "a/b/./"
  // gives the pieces a, b, "." and "", which leaves last as "b".
  while (at <= source.size()) {
    const auto slash = source.find('/', at);
    const std::string_view piece =
        source.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!piece.empty() && piece != ".") {
      last = piece;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // "a/.." gives "skill", because ".." would name a parent folder.
  if (!any || last == "..") return "skill";
  return std::string(last);
}

namespace {

lumox::Error os_error(int err) { return lumox::Error(lumox::os_error_text(err)); }

// Closes the directory handle on every return from copy_folder, early errors included. Copying is
// deleted so that the handle is closed once.
class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

using FolderId = std::pair<dev_t, ino_t>;

// st comes from stat, so a symbolic link has already been followed, and its target's type and mode
// are the ones checked.
lumox::Result<void> copy_file(const fs::path& source, const fs::path& target, const struct stat& st) {
  // Reading a FIFO or a device could block for ever or never end; only regular files are copied.
  if (!S_ISREG(st.st_mode)) {
    return lumox::fail("the source path is neither a regular file nor a symlink to a regular file");
  }
  lumox::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return os_error(errno);
  lumox::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return os_error(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    // write may take fewer bytes than asked, so this loop advances by what was put until the whole
    // chunk read is out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      done += put;
    }
  }
  // An existing file keeps its old bits through open(), so they are set explicitly.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_error(errno);
  return {};
}

// `open` holds the folders being copied on the way down from the first source, and the target of
// the whole copy; meeting one of them again means the copy would never end.
lumox::Result<void> copy_folder(const fs::path& source, const fs::path& target, std::set<FolderId>& open) {
  if (auto made = db::create_dir_all(target); !made.ok()) return made;
  Dir dir(::opendir(source.c_str()));
  if (!dir.get()) return os_error(errno);
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on failure; only
    // errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path from = source / name;
    const fs::path to = target / name;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      const FolderId id{st.st_dev, st.st_ino};
      // Refused only when this folder is already on the current path down. It is erased after the
      // recursion, so a folder reached twice through sibling links is copied twice, not refused.
      if (!open.insert(id).second) return os_error(ELOOP);
      auto copied = copy_folder(from, to, open);
      open.erase(id);
      if (!copied.ok()) return copied;
    } else if (auto copied = copy_file(from, to, st); !copied.ok()) {
      return copied;
    }
  }
  return {};
}

}  // namespace

lumox::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::set<FolderId> open;
  if (auto made = db::create_dir_all(target); !made.ok()) return made;
  struct stat st {};
  // The target is created first so that it has an identity to record; a target inside the source
  // is then met as an open folder.
  if (::stat(target.c_str(), &st) == 0) open.insert({st.st_dev, st.st_ino});
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // When source and target are the same folder, their identities match and the copy is refused
    // before any entry is read.
    if (!open.insert({st.st_dev, st.st_ino}).second) return os_error(ELOOP);
  }
  return copy_folder(source, target, open);
}

std::optional<SkillManifest> parse_skill_manifest(std::string_view text) {
  if (!lumox::is_valid_utf8(text)) return std::nullopt;
  // The text must begin with "---" at once, with nothing before it; the front matter ends at the
  // first following line that starts with "---".
  if (text.substr(0, 3) != "---") return std::nullopt;
  const std::string_view rest = text.substr(3);
  const auto end = rest.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view front = rest.substr(0, end);

  std::optional<std::string> name, description, version;
  // Trims whitespace, then drops every leading and trailing double quote: "\"My skill\"" gives My
  // skill, and a value made only of quotes gives "".
  const auto value_of = [](std::string_view after_colon) {
    std::string value(db::trim_unicode_whitespace(after_colon));
    const auto first = value.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const auto last = value.find_last_not_of('"');
    return value.substr(first, last - first + 1);
  };
  // A key counts only at the start of a trimmed line. A later line with the same key overwrites
  // the earlier value, and other lines are ignored.
  while (!front.empty()) {
    const auto lf = front.find('\n');
    std::string_view line = front.substr(0, lf);
    front = lf == std::string_view::npos ? std::string_view{} : front.substr(lf + 1);
    const std::string trimmed(db::trim_unicode_whitespace(line));
    const std::string_view t = trimmed;
    if (t.substr(0, 5) == "name:") {
      name = value_of(t.substr(5));
    } else if (t.substr(0, 12) == "description:") {
      description = value_of(t.substr(12));
    } else if (t.substr(0, 8) == "version:") {
      version = value_of(t.substr(8));
    }
  }
  // An empty name still counts; only a missing name line rejects the manifest.
  if (!name) return std::nullopt;
  return SkillManifest{std::move(*name), std::move(description), std::move(version)};
}

std::optional<SkillManifest> read_skill_manifest(const fs::path& file) {
  auto text = db::read_file(file);
  if (!text.ok()) return std::nullopt;
  return parse_skill_manifest(*text);
}

}  // namespace lumox::skills
