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
#include <thread>

extern char** environ;

namespace lumox::bench {

// The first child of `parent` whose command name starts with `name` (the kernel keeps 15 bytes of
// it: "WebKitWebProces").
inline std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, comm;
    long ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      else if (line.rfind("PPid:\t", 0) == 0) ppid = std::atol(line.c_str() + 6);
    }
    if (ppid == parent && comm.rfind(name.substr(0, 15), 0) == 0) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

inline std::optional<pid_t> web_process_of(pid_t window) { return child_named(window, "WebKitWebProcess"); }

// User and system processor time of the whole process, all its threads, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields that follow start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) {
      stime = std::strtod(field.c_str(), nullptr);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
};

inline Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) m.rss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
    else if (line.rfind("Pss:", 0) == 0) m.pss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
  }
  return m;
}

// `perf record -g` of one process for as long as this lives, into `file` (nothing when perf cannot
// start). The recorder is given a moment to attach before the run it is to see.
class Profile {
 public:
  Profile(pid_t pid, const std::filesystem::path& file) {
    const std::string pid_text = std::to_string(pid), out = file.string();
    const char* argv[] = {"perf", "record", "-q", "-g", "-F", "999", "-p", pid_text.c_str(), "-o", out.c_str(), nullptr};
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
