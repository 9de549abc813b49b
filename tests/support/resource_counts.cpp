/*
 * Reads Linux /proc to count or list a process's threads, descriptors and children, for tests that
 * compare counts before and after some work. The walks take error codes, so an unreadable or
 * vanished folder ends the walk and gives what was counted so far, often 0, instead of throwing.
 */
#include "support/resource_counts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace lumox::test {

std::size_t count_entries(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  // The end iterator is default-constructed. If increment fails it sets ec, which ends the loop
  // with the partial count.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t threads() { return count_entries("/proc/self/task"); }
std::size_t descriptors() { return count_entries("/proc/self/fd"); }
std::vector<std::string> descriptor_targets() {
  std::vector<std::string> targets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // another thread may close a descriptor between the listing and the read
    auto target = std::filesystem::read_symlink(it->path(), gone);
    if (!gone) targets.push_back(target.string());
  }
  return targets;
}

std::size_t threads_of(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }

std::optional<pid_t> child_named(pid_t parent, std::string_view prefix) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit names under /proc are processes. Other entries, such as "self" or "meminfo",
    // are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    long ppid = -1;
    while (std::getline(status, line)) {
      // The prefix is tested with rfind at position 0, and substr(6) drops the six characters of
      // "Name:\t". For example, "Name:\tbash" gives "bash".
      if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
      else if (line.rfind("PPid:\t", 0) == 0) ppid = std::atol(line.c_str() + 6);
    }
    // ppid stays -1 when no PPid line was read, so a status file that is missing or unreadable
    // never matches a real parent.
    if (ppid == parent && name.rfind(prefix, 0) == 0) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

// The prefix is 15 characters long, which is what the kernel keeps of a command name, so it
// matches the shortened name.
std::optional<pid_t> web_process_of(pid_t window) { return child_named(window, "WebKitWebProces"); }

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::string comm;
    // A thread that ends between the listing and this read leaves comm empty, and that empty name
    // is still pushed.
    std::getline(std::ifstream(task->path() / "comm"), comm);
    names.push_back(comm);
  }
  return names;
}

std::size_t sockets_and_terminals(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // Only sockets, pseudo-terminal devices under /dev/pts and the /dev/ptmx master device are
    // counted. Every other descriptor is left out.
    if (target.rfind("socket:", 0) == 0 || target.rfind("/dev/pts", 0) == 0 || target == "/dev/ptmx") ++n;
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:lumox-stream") != std::string::npos) ++n;
  return n;
}

}  // namespace lumox::test
