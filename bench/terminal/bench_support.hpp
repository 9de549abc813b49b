// Pieces the terminal benchmarks share: the sample file, the bare terminal's rate, the load
// average, medians and the text of a script string.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pty_child.hpp"

namespace lumox::bench {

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
