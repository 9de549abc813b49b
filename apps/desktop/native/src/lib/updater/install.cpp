#include "lib/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"

#ifndef LUMOX_PAGE_STREAMS_FILE
#error "the build names the page's stream reader module in LUMOX_PAGE_STREAMS_FILE"
#endif

namespace lumox::desktop::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kJournal = ".lumox-update.journal";
constexpr const char* kJournalDraft = ".lumox-update.journal.new";

std::string errno_text(const std::string& what) { return fmt::format("{}: {}", what, lumox::os_error_text(errno)); }

// A hidden name beside `target`, appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal
// added to a temporary string.
fs::path hidden_beside(const fs::path& target, std::string_view tail) {
  std::string name = ".";
  name += target.filename().string();
  name += tail;
  return target.parent_path() / name;
}

// The new file waits beside its target under this name until it is renamed over it.
fs::path incoming_of(const fs::path& target) { return hidden_beside(target, ".update-new"); }
// The old file's second name while an install runs: what is put back when the install fails.
fs::path aside_of(const fs::path& target) { return hidden_beside(target, ".update-old"); }

bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

void sync_folders(const std::vector<fs::path>& targets) {
  std::set<fs::path> folders;
  for (const auto& t : targets) folders.insert(t.parent_path());
  for (const auto& f : folders) sync_folder(f);
}

// Installs and the recovery at start take this lock on the program's folder, so that a second
// start of the program never undoes an install that the first is in the middle of.
lumox::Result<UniqueFd> lock_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return lumox::fail(errno_text("cannot open " + folder.string()));
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return lumox::fail("another update is being installed");
    return lumox::fail(errno_text("cannot lock " + folder.string()));
  }
  return dir;
}

// One file of an install: the archive's new file waiting beside its target.
struct Step {
  const InstalledFile* file = nullptr;
  bool existed = false;  // an old file was there to be replaced
};

std::optional<const InstalledFile*> find_entry(const std::vector<InstalledFile>& files, const std::string& entry) {
  for (const auto& f : files)
    if (f.entry == entry) return &f;
  return std::nullopt;
}

// A folder entry of the archive is fine when it leads to one of the files ("bin", "lib/…").
bool leads_to_a_file(const std::vector<InstalledFile>& files, std::string name) {
  while (name.ends_with('/')) name.pop_back();
  if (name.empty() || name == ".") return true;
  return std::any_of(files.begin(), files.end(),
                     [&](const InstalledFile& f) { return f.entry.starts_with(name + "/"); });
}

lumox::Result<void> write_entry(archive* a, const fs::path& target, const fs::path& path) {
  struct stat old {};
  // The new file keeps the old one's permissions; a file that is new gets those of a program.
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return lumox::fail(errno_text("cannot create a file in " + path.parent_path().string()));
  char buf[1 << 16];
  for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) != 0;) {
    if (n < 0) return lumox::fail(fmt::format("the update archive is damaged: {}", archive_error_string(a)));
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return lumox::fail(errno_text("cannot write " + path.string()));
      done += w;
    }
  }
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0)
    return lumox::fail(errno_text("cannot write " + path.string()));
  return {};
}

// Unpacks every file of the archive beside its target; on failure nothing is left behind.
lumox::Result<std::vector<Step>> unpack(int archive_fd, const std::vector<InstalledFile>& files) {
  std::vector<Step> steps;
  auto discard = [&] {
    for (const auto& s : steps) ::unlink(incoming_of(s.file->target).c_str());
  };
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return lumox::fail(errno_text("the update archive cannot be read"));
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
    return lumox::fail(fmt::format("the update archive cannot be read: {}", archive_error_string(a.get())));

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      discard();
      return lumox::fail(fmt::format("the update archive is damaged: {}", archive_error_string(a.get())));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && leads_to_a_file(files, name)) continue;
    auto file = type == AE_IFREG ? find_entry(files, name) : std::nullopt;
    if (!file) {
      discard();
      return lumox::fail(fmt::format("the update archive holds an unexpected entry: {}", name));
    }
    if (std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.file == *file; })) {
      discard();
      return lumox::fail(fmt::format("the update archive holds {} twice", name));
    }
    const fs::path& target = (*file)->target;
    if (!(*file)->required && !folder_exists(target.parent_path())) {
      archive_read_data_skip(a.get());
      continue;
    }
    steps.push_back(Step{*file, exists_here(target)});
    if (auto written = write_entry(a.get(), target, incoming_of(target)); !written) {
      discard();
      return std::move(written).error();
    }
  }
  for (const auto& f : files) {
    if (f.required && std::none_of(steps.begin(), steps.end(), [&](const Step& s) { return s.file == &f; })) {
      discard();
      return lumox::fail(fmt::format("the update archive does not hold {}", f.entry));
    }
  }
  // Put in place in the order of `files` (the desktop first), whatever the archive's order.
  std::sort(steps.begin(), steps.end(), [&](const Step& x, const Step& y) { return x.file < y.file; });
  return steps;
}

lumox::Result<void> write_journal(const fs::path& folder, const std::vector<Step>& steps) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : steps) list.push_back({{"entry", s.file->entry}, {"existed", s.existed}});
  const std::string text = nlohmann::json{{"files", list}}.dump() + "\n";
  const fs::path draft = folder / kJournalDraft;
  ::unlink(draft.c_str());
  UniqueFd fd(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool ok = static_cast<bool>(fd);
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0 && fd.close() == 0 && ::rename(draft.c_str(), (folder / kJournal).c_str()) == 0;
  if (!ok) {
    std::string error = errno_text("cannot write the update's journal in " + folder.string());
    ::unlink(draft.c_str());
    return lumox::fail(error);
  }
  sync_folder(folder);
  return {};
}

// Puts every old file back and removes the new ones: after a failed install, or at start after an
// install that did not finish. Each step can be repeated, so an undo that was itself cut short is
// finished by the next one. Gives what could not be put back; the journal stays until nothing is.
std::vector<std::string> undo(const fs::path& folder, const std::vector<Step>& steps) {
  std::vector<std::string> problems;
  std::vector<fs::path> touched;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const fs::path& target = it->file->target;
    const fs::path aside = aside_of(target);
    touched.push_back(target);
    if (it->existed) {
      // No second name means the old file was never moved: it is still the target.
      if (exists_here(aside)) {
        if (::rename(aside.c_str(), target.c_str()) != 0) {
          problems.push_back(errno_text("cannot put back " + target.string()));
          continue;
        }
        // Renaming a name onto another name of the same file leaves both (the old file was kept
        // aside but the new one never replaced it): the target is the old file either way.
        ::unlink(aside.c_str());
      }
    } else if (exists_here(target) && ::unlink(target.c_str()) != 0) {
      problems.push_back(errno_text("cannot remove " + target.string()));
    }
    ::unlink(incoming_of(target).c_str());
  }
  sync_folders(touched);
  if (problems.empty()) {
    ::unlink((folder / kJournal).c_str());
    sync_folder(folder);
  }
  return problems;
}

// Removes what an install leaves once it has finished or been undone: new files that never went in
// place and old files kept aside. Only called with no journal present.
void remove_leftovers(const fs::path& folder, const std::vector<InstalledFile>& files) {
  ::unlink((folder / kJournalDraft).c_str());
  for (const auto& f : files) {
    ::unlink(incoming_of(f.target).c_str());
    ::unlink(aside_of(f.target).c_str());
  }
}

lumox::Result<std::vector<Step>> read_journal(const fs::path& folder, const std::vector<InstalledFile>& files) {
  std::ifstream in(folder / kJournal, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto journal = nlohmann::json::parse(text, nullptr, false);
  std::vector<Step> steps;
  if (journal.is_discarded() || !journal.is_object() || !journal.contains("files") || !journal["files"].is_array())
    return lumox::fail("the update's journal cannot be read");
  for (const auto& item : journal["files"]) {
    if (!item.is_object() || !item.contains("entry") || !item["entry"].is_string() || !item.contains("existed") ||
        !item["existed"].is_boolean())
      return lumox::fail("the update's journal cannot be read");
    // Only the files an update may touch are ever undone, whatever the journal says.
    auto file = find_entry(files, item["entry"].get<std::string>());
    if (!file) return lumox::fail("the update's journal names an unknown file");
    steps.push_back(Step{*file, item["existed"].get<bool>()});
  }
  return steps;
}

lumox::Result<void> put_in_place(const Step& step) {
  const fs::path& target = step.file->target;
  const fs::path aside = aside_of(target);
  if (step.existed) {
    ::unlink(aside.c_str());
    // A second name keeps the old file while the new one is renamed over the first, so the
    // target never goes missing; where a file system has no links, the old file is renamed aside.
    if (::link(target.c_str(), aside.c_str()) != 0 && ::rename(target.c_str(), aside.c_str()) != 0)
      return lumox::fail(errno_text("cannot replace " + target.string()));
  }
  if (::rename(incoming_of(target).c_str(), target.c_str()) != 0)
    return lumox::fail(errno_text("cannot replace " + target.string()));
  return {};
}

}  // namespace

std::string page_streams_file_name() { return LUMOX_PAGE_STREAMS_FILE; }

std::vector<InstalledFile> installed_files(const fs::path& program_folder) {
  return {
      {"bin/lumox-desktop", program_folder / "lumox-desktop", true},
      {"bin/lumoxd", program_folder / "lumoxd", false},
      {"lib/lumox-desktop/web-extensions/" + page_streams_file_name(),
       program_folder.parent_path() / "lib" / "lumox-desktop" / "web-extensions" / page_streams_file_name(), false},
  };
}

lumox::Result<void> install_archive(int archive_fd, const fs::path& folder, const std::vector<InstalledFile>& files,
                                    const AfterPlaced& after_placed) {
  auto lock = lock_folder(folder);
  if (!lock) return std::move(lock).error();
  // An install that an earlier process of the program left unfinished is undone first.
  if (exists_here(folder / kJournal)) {
    auto steps = read_journal(folder, files);
    if (!steps) return std::move(steps).error();
    if (auto problems = undo(folder, *steps); !problems.empty())
      return lumox::fail("an earlier update cannot be undone: " + problems.front());
  }
  remove_leftovers(folder, files);

  // Everything is written before anything is replaced, so a full disk leaves the old programs.
  auto steps = unpack(archive_fd, files);
  if (!steps) return std::move(steps).error();
  if (auto written = write_journal(folder, *steps); !written) {
    for (const auto& s : *steps) ::unlink(incoming_of(s.file->target).c_str());
    return written;
  }
  for (const auto& step : *steps) {
    if (auto placed = put_in_place(step); !placed) {
      auto problems = undo(folder, *steps);
      if (problems.empty()) return placed;
      return lumox::fail(fmt::format("{}; the old files could not all be put back ({}); the next start tries again",
                                     placed.error().message, problems.front()));
    }
    if (after_placed) after_placed(step.file->target);
  }
  std::vector<fs::path> targets;
  for (const auto& s : *steps) targets.push_back(s.file->target);
  sync_folders(targets);
  // From here on the update counts as installed.
  ::unlink((folder / kJournal).c_str());
  sync_folder(folder);
  remove_leftovers(folder, files);
  return {};
}

Recovery recover_interrupted_install(const fs::path& folder, const std::vector<InstalledFile>& files) {
  Recovery out;
  auto lock = lock_folder(folder);
  if (!lock) return out;  // another process is installing, or the folder is not ours to lock
  if (exists_here(folder / kJournal)) {
    auto steps = read_journal(folder, files);
    if (!steps) {
      out.problems.push_back(steps.error().message);
      return out;
    }
    out.problems = undo(folder, *steps);
    if (!out.problems.empty()) return out;
    out.restored = true;
  }
  remove_leftovers(folder, files);
  return out;
}

}  // namespace lumox::desktop::updater
