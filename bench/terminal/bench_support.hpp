// Pieces the terminal benchmarks share: the sample file, the bare terminal's rate, the load
// average, medians and the text of a script string.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pty_child.hpp"

extern char** environ;

namespace lumox::bench {

// A helper page program run as a child and driven through its standard streams, one line asked
// and one line answered; it says "ready" once its page has loaded. `extra_env` ("NAME=value")
// comes on top of this process's environment.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (line() != "ready") std::abort();
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

  // Sends one line and gives the answer's line, without its newline.
  std::string ask(const std::string& text) {
    std::fprintf(to_, "%s\n", text.c_str());
    std::fflush(to_);
    return line();
  }

 private:
  std::string line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Lines of 99 `x` and a line feed, `megabytes` MB in all; gives the file's size.
inline std::size_t write_sample_file(const std::string& file, std::size_t megabytes) {
  std::string line(99, 'x');
  line += '\n';
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < megabytes * 1000 * 1000 / line.size(); ++i) out << line;
  }
  return static_cast<std::size_t>(std::filesystem::file_size(file));
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The bare terminal: the child cats the file, this process reads the master until the end, in
// 64 KiB reads. MB/s.
inline double bare_pty_mbps(const std::string& file, std::size_t size) {
  std::vector<char> buffer(64 * 1024);
  std::size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto child = start_pty_child("stty -opost -echo; cat '" + file + "'");
  read_until_end(child.master, buffer.data(), buffer.size(), [&](const char*, std::size_t n) { got += n; });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  child.finish();
  if (got != size) std::printf("  (bare terminal read %zu of %zu bytes)\n", got, size);
  return static_cast<double>(size) / s / 1e6;
}

// `text` as a double-quoted script string; other control characters become spaces, which keeps
// the length the page counts.
inline std::string js_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
    else out += c;
  }
  return out + "\"";
}

}  // namespace lumox::bench
