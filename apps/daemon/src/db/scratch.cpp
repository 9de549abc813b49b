/*
 * Names scratch entries so a sweep can tell a live writer's from a dead one's. Each ScratchPath
 * holds its path in a process-wide set while it lives. parse_scratch_name reads the pid back out
 * of a name. scratch_is_stale weighs that pid against the set, the process table and the entry's
 * age, and the sweeps remove only regular files it calls stale.
 */
#include "db/scratch.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace lumox::db {

namespace fs = std::filesystem;

namespace {

// A writer that has not touched its entry for this long is not writing any more.
constexpr std::time_t kAbandonedAfterSecs = 10 * 60;

// Paths of this process's ScratchPath objects that still exist, as strings; the mutex guards the
// set against constructors, destructors and sweeps running on different threads.
struct Registry {
  std::mutex mutex;
  std::unordered_set<std::string> live;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool in_use_here(const fs::path& path) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.live.count(path.string()) != 0;
}

// Reads the decimal number at the front of `text`; nothing when there is none.
std::optional<std::int64_t> leading_number(std::string_view& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

ScratchPath::ScratchPath(const fs::path& folder, std::string_view prefix, std::string_view tail) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps names apart between processes, and the atomic counter keeps them apart between
  // threads of this one: prefix ".moving.", pid 4321, count 7 and tail ".proj_1_a" give
  // ".moving.4321.7.proj_1_a".
  path_ = folder / fmt::format("{}{}.{}{}", prefix, ::getpid(), counter.fetch_add(1), tail);
  // Registered before anything exists at the path, so a sweep never finds it unclaimed.
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.live.insert(path_.string());
}

ScratchPath::~ScratchPath() {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.live.erase(path_.string());
}

std::optional<ScratchName> parse_scratch_name(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  // from_chars accepts a leading minus, so a parsed pid may be zero or negative; scratch_is_stale
  // treats such numbers as stale.
  const auto pid = leading_number(name);
  if (!pid || name.empty() || name.front() != '.') return std::nullopt;
  name.remove_prefix(1);
  if (!leading_number(name)) return std::nullopt;
  // For the example name above this gives pid 4321 and tail ".proj_1_a".
  return ScratchName{*pid, std::string(name)};
}

bool scratch_is_stale(const fs::path& path, std::int64_t pid) {
  if (pid == ::getpid()) return !in_use_here(path);
  // kill(0) and kill(-n) would address process groups: such a number names no writer.
  if (pid <= 0 || pid > INT_MAX) return true;
  // ESRCH means no such process. Any other failure, such as EPERM for another user's process,
  // falls through to the age test.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  struct stat st {};
  // An entry that cannot be examined is kept.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return std::time(nullptr) - st.st_ctime > kAbandonedAfterSecs;
}

std::vector<fs::path> stale_scratch_files(const fs::path& folder, std::string_view prefix, std::string_view tail) {
  std::vector<fs::path> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const auto parsed = parse_scratch_name(entry->d_name, prefix);
    if (!parsed || parsed->tail != tail) continue;
    const fs::path path = folder / entry->d_name;
    struct stat st {};
    // lstat keeps symbolic links and folders out of the sweep.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (scratch_is_stale(path, parsed->pid)) found.push_back(path);
  }
  ::closedir(dir);
  return found;
}

void remove_stale_scratch_files(const fs::path& folder, std::string_view prefix, std::string_view tail) {
  // All names are gathered and the directory closed before the first unlink.
  for (const fs::path& path : stale_scratch_files(folder, prefix, tail)) ::unlink(path.c_str());
}

}  // namespace lumox::db
