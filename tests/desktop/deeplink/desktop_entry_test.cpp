/*
 * Checks the checked-in Linux desktop entry: it must register the lumox scheme handler, launch the
 * program with one URL argument, and pass desktop-file-validate.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/desktop_harness.hpp"

namespace {
std::filesystem::path entry_path() {
  return std::filesystem::path(LUMOX_SOURCE_DIR) / "apps" / "desktop" / "linux" / "lumox.desktop";
}
}  // namespace

TEST(DesktopEntry, RegistersTheLumoxSchemeAndPassesDesktopFileValidate) {
  std::ifstream in(entry_path());
  ASSERT_TRUE(in) << entry_path();
  std::stringstream text;
  text << in.rdbuf();
  // The newlines on both sides make each key match only as a whole line with exactly this value.
  EXPECT_NE(text.str().find("\nMimeType=x-scheme-handler/lumox;\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nExec=lumox-desktop %u\n"), std::string::npos);
  auto r = lumox::test::run_process({"desktop-file-validate", entry_path().string()}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.out;
}
