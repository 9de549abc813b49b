// A temporary HOME for store tests: a fresh folder set as HOME for one test and removed after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace lumox::db::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old != nullptr) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "lumox-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(home_, ignored);
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path workspace(const std::string& ws) const {
    return home_ / ".lumox" / "workspaces" / ws;
  }

 private:
  std::filesystem::path home_;
  std::optional<std::string> saved_;
};

}  // namespace lumox::db::testing
