// A temporary home folder for one test, removed with everything in it afterwards. `apply` points
// this process's HOME at it (restored when the fixture ends), for in-process tests; black-box
// tests pass `path()` in the child's environment instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumox::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Sets HOME to the folder for the rest of this fixture's life.
  void apply();

 private:
  std::filesystem::path path_;
  bool applied_ = false;
  std::optional<std::string> old_home_;
};

}  // namespace lumox::test
