// Readings of a window's web process from /proc: which process it is, the processor time it has
// used and its memory, so that a benchmark can set a window's page against a bare page's.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/resource_counts.hpp"

extern char** environ;

namespace lumox::bench {

using lumox::test::web_process_of;

// Field `n` (counted from 1, as proc(5) does) of a process's /proc/<pid>/stat, 0 when it is gone.
inline double stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields that follow start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; fields >> field; ++i)
    if (i == n) return std::strtod(field.c_str(), nullptr);
  return 0;
}

// User and system processor time of the whole process, all its threads, in seconds.
inline double cpu_seconds(pid_t pid) {
  return (stat_field(pid, 14) + stat_field(pid, 15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page faults a process has taken that needed no disk: memory first touched, or given back to
// the system and touched again.
inline double minor_faults(pid_t pid) { return stat_field(pid, 10); }

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  // Pages no other process maps: unlike Pss, not moved by other programs of the machine that map
  // the same libraries starting or ending.
  double private_mb = 0;
};

inline Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) m.rss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
    else if (line.rfind("Pss:", 0) == 0) m.pss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
    else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      m.private_mb += std::strtod(line.c_str() + 14, nullptr) / 1024;
  }
  return m;
}

// `perf record -g` of one process for as long as this lives, into `file` (nothing when perf cannot
// start). The recorder is given a moment to attach before the run it is to see.
class Profile {
 public:
  Profile(pid_t pid, const std::filesystem::path& file) {
    const std::string pid_text = std::to_string(pid), out = file.string();
    // The engine's libraries keep no frame pointers, so a frame-pointer chain ends at their first
    // function; LUMOX_BENCH_PERF_CALLS=dwarf records the stack itself, for callers inside them.
    const char* calls = std::getenv("LUMOX_BENCH_PERF_CALLS");
    const std::string graph = calls && std::string_view(calls) == "dwarf" ? "--call-graph=dwarf,16384" : "-g";
    const char* argv[] = {"perf", "record",         "-q", "-k",        "mono", graph.c_str(), "-F", "999",
                          "-p",   pid_text.c_str(), "-o", out.c_str(), nullptr};
    if (posix_spawnp(&pid_, "perf", nullptr, nullptr, const_cast<char**>(argv), ::environ) != 0) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace lumox::bench
