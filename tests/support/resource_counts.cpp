#include "support/resource_counts.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace lumox::test {

std::size_t count_entries(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t threads() { return count_entries("/proc/self/task"); }
std::size_t descriptors() { return count_entries("/proc/self/fd"); }
std::size_t threads_of(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }

std::size_t sockets_and_terminals(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.rfind("socket:", 0) == 0 || target.rfind("/dev/pts", 0) == 0 || target == "/dev/ptmx") ++n;
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:lumox-stream") != std::string::npos) ++n;
  return n;
}

}  // namespace lumox::test
