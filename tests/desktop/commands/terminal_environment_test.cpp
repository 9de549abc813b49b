/*
 * Tests child_environment, which builds a spawned terminal's environment from the parent's entries
 * and a home folder, and find_program, which looks a name up along a PATH string. Environment
 * results are sorted before comparison, so only the set of entries matters, not their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "lib/commands/terminal_commands.hpp"
#include "lib/pty/pty.hpp"

namespace {

using lumox::commands::child_environment;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ChildEnvironment, SetsHomeAndTermAndExtendsOnlyAnExistingPath) {
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::string home;
    std::vector<std::string> want;
  };
  // In every row TERM ends as xterm-256color, and HOME is set only when the home argument is
  // non-empty. PATH gets three folders appended whenever it exists and is valid UTF-8, even when
  // empty, while a non-UTF-8 PATH is left untouched and no PATH is ever added.
  const std::vector<Case> cases = {
      {"path extended, term replaced",
       {"PATH=/usr/bin", "TERM=dumb", "LANG=C"},
       "/h",
       {"HOME=/h", "LANG=C", "PATH=/usr/bin:/usr/local/bin:/opt/homebrew/bin:/Users/Shared/homebrew/bin",
        "TERM=xterm-256color"}},
      {"no path stays without one", {"LANG=C"}, "/h", {"HOME=/h", "LANG=C", "TERM=xterm-256color"}},
      {"empty home leaves HOME alone", {"HOME=", "X=1"}, "", {"HOME=", "TERM=xterm-256color", "X=1"}},
      {"empty path is still set",
       {"PATH="},
       "",
       {"PATH=:/usr/local/bin:/opt/homebrew/bin:/Users/Shared/homebrew/bin", "TERM=xterm-256color"}},
      {"invalid UTF-8 path is kept as it is", {"PATH=/a\xFF"}, "", {"PATH=/a\xFF", "TERM=xterm-256color"}},
      {"a name that only begins with PATH is no PATH", {"PATHX=1"}, "", {"PATHX=1", "TERM=xterm-256color"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(child_environment(c.own, c.home)), sorted(c.want)) << c.name;
}

TEST(FindProgram, SearchesPathInOrderAndNeverTheWorkingFolder) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps test runs that happen at the same time from sharing
  // files.
  const fs::path root = fs::temp_directory_path() / ("lumox-find-" + std::to_string(::getpid()));
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  fs::create_directories(root / "cwd");
  auto make = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
  };
  make(root / "a" / "tool", false);  // not executable: skipped
  make(root / "b" / "tool", true);
  make(root / "cwd" / "local", true);
  fs::create_directories(root / "a" / "dir");  // a folder is no program

  // The doubled colon puts an empty entry between the two folders. It must not be read as the
  // working folder, so the program placed in cwd below stays unfound.
  const std::string path = (root / "a").string() + "::" + (root / "b").string();
  auto found = lumox::terminal::find_program("tool", path);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, (root / "b" / "tool").string());

  const auto old = fs::current_path();
  fs::current_path(root / "cwd");
  EXPECT_FALSE(lumox::terminal::find_program("local", path).ok());
  EXPECT_FALSE(lumox::terminal::find_program("local", "").ok()) << "an empty PATH entry is not the working folder";
  fs::current_path(old);
  EXPECT_FALSE(lumox::terminal::find_program("dir", (root / "a").string()).ok());
  EXPECT_EQ(lumox::terminal::find_program("nope", path).error().message, "unable to spawn nope: not found in PATH");
  fs::remove_all(root);
}

}  // namespace
