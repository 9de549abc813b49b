// PATH pointed at a temporary folder that holds only `which` and the fake tools a test writes, so
// tool probes see exactly those programs. The old PATH comes back and the folder is removed when
// the fixture ends.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumox::test {

class FakePath {
 public:
  FakePath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumox-path-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (const char* old = std::getenv("PATH")) saved_ = old;
    std::filesystem::create_symlink("/usr/bin/which", dir_ / "which");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // An executable shell script of that name on the PATH.
  void write_tool(const std::string& name, const std::string& script) const {
    const std::filesystem::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    ::chmod(file.c_str(), 0755);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

}  // namespace lumox::test
