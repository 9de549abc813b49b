/*
 * Tests the workspace folder commands against a temporary HOME and a stub `xdg-open` placed first
 * on PATH. The stub writes its argument count and arguments to a scratch file and then renames it
 * to `opened`. wait_opened therefore sees the file only when it is complete, polls for roughly 30
 * seconds, and deletes it after reading, so each open must be awaited before the next one. The
 * tests cover folder and README creation, id checks, HOME errors, a file blocking the folder and
 * the opener's refusals.
 */
#include "lib/commands/folder_commands.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumox::commands;
using lumox::test::slurp;

// A temporary HOME and a stub `xdg-open` first on PATH that records its arguments.
class FolderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(root_ / "bin");
    const fs::path stub = root_ / "bin" / "xdg-open";
    // printf prints "$#" and then each argument on a line of its own, giving "count\narg\n" for a
    // single folder.
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (root_ / "opened.tmp").string()
                        << "\"\nmv \"" << (root_ / "opened.tmp").string() << "\" \"" << opened_file().string()
                        << "\"\n";
    // owner_all includes execute permission, which PATH lookup of the stub needs.
    fs::permissions(stub, fs::perms::owner_all);
  }
  fs::path opened_file() const { return root_ / "opened"; }

  // What the stub was started with: the argument count, then each argument, one a line. The stub
  // runs on its own, so this waits for it (with a generous bound, to fail rather than hang).
  std::string wait_opened() {
    // 3000 rounds of 10 ms bound the wait to about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(opened_file()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string got = slurp(opened_file());
    fs::remove(opened_file());
    return got;
  }

  fs::path workspace(const std::string& id) const { return home_ / ".lumox" / "workspaces" / id; }

  lumox::test::TempHome scratch_;
  const fs::path root_ = scratch_.path();
  const fs::path home_ = root_ / "home";
  // Members initialise in declaration order, so both ScopedEnv objects use root_ and home_ after
  // they are computed. They are destroyed before scratch_.
  lumox::test::ScopedEnv home_env_{"HOME", home_.string()};
  lumox::test::ScopedEnv path_env_{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(FolderCommands, TheReadmeTemplateHasItsExactSize) {
  // Pins the template at 574 bytes, 14 newlines and no carriage return. Any edit to the text must
  // update these numbers.
  EXPECT_EQ(kWorkspaceReadme.size(), 574U);
  EXPECT_EQ(std::count(kWorkspaceReadme.begin(), kWorkspaceReadme.end(), '\n'), 14);
  EXPECT_EQ(kWorkspaceReadme.find('\r'), std::string_view::npos);
}

TEST_F(FolderCommands, OpeningAFreshWorkspaceCreatesItWritesTheReadmeAndOpensIt) {
  auto r = open_workspace_folder("org_1", system_folder_opener());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, nlohmann::json(nullptr));
  EXPECT_TRUE(fs::is_directory(workspace("org_1")));
  EXPECT_EQ(slurp(workspace("org_1") / "README.md"), kWorkspaceReadme);
  // "1" followed by the path shows that the opener is given exactly one argument, the workspace
  // folder.
  EXPECT_EQ(wait_opened(), "1\n" + workspace("org_1").string() + "\n");
  EXPECT_FALSE(fs::exists(workspace("org_1") / ".internal")) << "the desktop never creates .internal";
}

TEST_F(FolderCommands, KeepsAnExistingReadmeAndRewritesADeletedOne) {
  ASSERT_TRUE(open_workspace_folder("w", system_folder_opener()).ok());
  wait_opened();
  const fs::path readme = workspace("w") / "README.md";
  // Both an edited and an emptied README are kept. Only a missing one is rewritten, and a
  // .internal folder does not prevent that.
  for (const std::string edited : {"my notes\n", ""}) {
    std::ofstream(readme, std::ios::trunc) << edited;
    ASSERT_TRUE(open_workspace_folder("w", system_folder_opener()).ok());
    wait_opened();
    EXPECT_EQ(slurp(readme), edited);
  }
  fs::remove(readme);
  fs::create_directories(workspace("w") / ".internal");
  ASSERT_TRUE(open_workspace_folder("w", system_folder_opener()).ok());
  wait_opened();
  EXPECT_EQ(slurp(readme), kWorkspaceReadme);
}

TEST_F(FolderCommands, NeverWritesTheReadmeThroughASymbolicLink) {
  fs::create_directories(workspace("w"));
  // The link's target does not exist. It must still be absent after the open, so nothing was
  // written through the link.
  fs::create_symlink(root_ / "elsewhere", workspace("w") / "README.md");
  ASSERT_TRUE(open_workspace_folder("w", system_folder_opener()).ok());
  wait_opened();
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(FolderCommands, RefusesIdsThatAreNotOnePlainFolderNameAndCreatesNothing) {
  // The three-argument string keeps its embedded NUL. Every id here is refused by both functions
  // before anything under HOME is created or the opener runs.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("/tmp"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(workspace_path(id).ok()) << id;
    EXPECT_FALSE(open_workspace_folder(id, system_folder_opener()).ok()) << id;
  }
  EXPECT_FALSE(fs::exists(home_ / ".lumox"));
  EXPECT_FALSE(fs::exists(opened_file()));
  // Leading dots, spaces, non-ASCII text and a trailing ".." are all accepted, as long as the id
  // is a single plain name.
  for (const std::string id : {".team", "a b", "é", "x.."}) EXPECT_TRUE(check_workspace_id(id).ok()) << id;
}

TEST_F(FolderCommands, AnswersNoHomeWhenHomeIsUnset) {
  {
    lumox::test::ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(workspace_path("w").error().message, "no $HOME");
    EXPECT_EQ(open_workspace_folder("w", system_folder_opener()).error().message, "no $HOME");
  }
  // A HOME holding a byte that is not valid UTF-8 is answered the same as an unset one.
  lumox::test::ScopedEnv bad("HOME", "/tmp/\xFF");
  EXPECT_EQ(workspace_path("w").error().message, "no $HOME");
}

// workspace_path creates only the folder, without a README, and gives the same text on repeated
// calls.
TEST_F(FolderCommands, WorkspacePathCreatesTheFolderOnlyAndGivesTheSameTextTwice) {
  auto first = workspace_path("w");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, nlohmann::json(workspace("w").string()));
  EXPECT_EQ(*workspace_path("w"), *first);
  EXPECT_TRUE(fs::is_directory(workspace("w")));
  EXPECT_FALSE(fs::exists(workspace("w") / "README.md"));
}

// A regular file where the folder should be makes both commands fail, and the file, its contents
// and the opener stay untouched.
TEST_F(FolderCommands, AFileInPlaceOfTheFolderFailsAndNothingIsWrittenOrOpened) {
  fs::create_directories(workspace("w").parent_path());
  std::ofstream(workspace("w")) << "x";
  auto r = open_workspace_folder("w", system_folder_opener());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(workspace_path("w").ok());
  EXPECT_EQ(slurp(workspace("w")), "x");
  EXPECT_FALSE(fs::exists(opened_file()));
}

TEST_F(FolderCommands, AMissingFileManagerFailsAfterTheFolderIsPrepared) {
  // With PATH pointing at a missing directory the opener fails with ENOENT's text, yet the README
  // already exists. The folder is therefore prepared before the opener is looked up.
  lumox::test::ScopedEnv path("PATH", (root_ / "empty").string());
  auto r = open_workspace_folder("w", system_folder_opener());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(workspace("w") / "README.md"), kWorkspaceReadme);
}

TEST_F(FolderCommands, TheOpenerTakesOnlyAnAbsolutePathOfAnExistingFolder) {
  std::ofstream(root_ / "file") << "x";
  // A relative path, a regular file, a missing path and a dash-led relative name are each refused
  // before the stub is started.
  for (const std::string& p :
       {std::string("relative"), (root_ / "file").string(), (root_ / "nope").string(), std::string("-x")})
    EXPECT_FALSE(system_folder_opener().open_folder(p).ok()) << p;
  EXPECT_FALSE(fs::exists(opened_file()));
}

}  // namespace
