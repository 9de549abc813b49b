// Store tests run with HOME pointed at a fresh temporary folder, removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_home.hpp"

namespace lumox::db::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<lumox::test::TempHome>();
    home_->apply();
  }

  void TearDown() override { home_.reset(); }

  const std::filesystem::path& home() const { return home_->path(); }
  std::filesystem::path workspace(const std::string& ws) const { return home() / ".lumox" / "workspaces" / ws; }

 private:
  std::unique_ptr<lumox::test::TempHome> home_;
};

}  // namespace lumox::db::testing
