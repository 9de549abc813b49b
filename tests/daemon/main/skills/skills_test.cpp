/*
 * Unit tests for the skill helpers the install route builds on. They cover how a source string is
 * classed as a repository or a local path, how a folder name is drawn from each kind, how the
 * front matter of a SKILL.md is read, and how `copy_dir_recursive` copies a tree. The first three
 * are table tests over plain strings, each case labelled with SCOPED_TRACE. The copy tests build
 * real trees, symbolic links included, inside a temporary folder.
 */
#include "main/skills/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace {

using namespace lumox::skills;
namespace fs = std::filesystem;

// The cases show the rule: a source is a repository if it starts with "http", case-sensitively, or
// contains "git@" anywhere. Everything else, the empty string included, is a path.
TEST(SkillSource, IsARepositoryWhenItBeginsWithHttpOrHoldsGitAt) {
  struct Case {
    const char* source;
    SourceKind kind;
  };
  const Case cases[] = {
      {"https://github.com/org/pdf-tools.git", SourceKind::repository},
      {"http://x", SourceKind::repository},
      {"httpfoo", SourceKind::repository},
      {"git@github.com:org/repo.git", SourceKind::repository},
      {"/tmp/a/git@b", SourceKind::repository},
      {"HTTPS://nowhere", SourceKind::path},
      {"/tmp/skills/writer/", SourceKind::path},
      {"", SourceKind::path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(kind_of(c.source), c.kind);
  }
}

// The name is the text after the last '/', with ".git" removed repeatedly: "repo.git.git" gives
// "repo". A colon does not split, so a source with no slash keeps everything before the suffix. An
// empty or ".." result is returned unchanged.
TEST(SkillFolderName, RepositoriesTakeTheLastSegmentWithoutAnyGitSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/org/pdf-tools.git", "pdf-tools"},
      {"git@github.com:org/repo.git", "repo"},
      {"git@github.com:tools.git", "git@github.com:tools"},
      {"https://x/repo.git.git", "repo"},
      {"https://x/", ""},
      {"https://x/.git", ""},
      {"https://x/..", ".."},
      {"file:///tmp/f/git@writer.git", "git@writer"},
  };
  for (const auto& [source, folder] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(repository_folder_name(source), folder);
  }
}

// Trailing and doubled slashes and "." components are ignored, and ".." is never resolved. When no
// plain component is left ("/", ".", "/tmp/a/.."), the name is "skill".
TEST(SkillFolderName, LocalPathsTakeTheLastPlainComponentOrSkill) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/skills/writer/", "writer"},
      {"/tmp/skills//writer//", "writer"},
      {"/tmp/writer/.", "writer"},
      {"./writer", "writer"},
      {"a/./b", "b"},
      {"writer", "writer"},
      {"/", "skill"},
      {".", "skill"},
      {"./", "skill"},
      {"/tmp/a/..", "skill"},
      {"../x", "x"},
      {"/tmp/.hidden", ".hidden"},
  };
  for (const auto& [source, folder] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(local_folder_name(source), folder);
  }
}

// The rules these cases fix: the first bytes must be exactly "---", with no blank line or byte
// order mark before them, and a closing "---" line is required. Keys are lower case, with the
// colon right after the key. Values are trimmed and lose any number of surrounding double quotes,
// while single quotes are kept. A later line wins, a name is required, and text that is not valid
// UTF-8 rejects the whole manifest.
TEST(SkillManifestReader, ReadsTheFrontMatterLinesWithTheirRules) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<SkillManifest> want;
  };
  const std::vector<Case> cases = {
      {"plain", "---\nname: Writer\ndescription: Writes things\n---\nbody",
       SkillManifest{"Writer", "Writes things", std::nullopt}},
      {"quotes", "---\nname: \"Writer\"\nversion: '1'\n---\n", SkillManifest{"Writer", std::nullopt, "'1'"}},
      {"many quotes", "---\nname: \"\"W\"\"\n---\n", SkillManifest{"W", std::nullopt, std::nullopt}},
      {"crlf", "---\r\nname: Writer\r\ndescription: d\r\n---\r\n", SkillManifest{"Writer", "d", std::nullopt}},
      {"indented", "---\n   name:  x  \n\tversion:2.0\n---", SkillManifest{"x", std::nullopt, "2.0"}},
      {"empty name", "---\nname:\n---\n", SkillManifest{"", std::nullopt, std::nullopt}},
      {"later line wins", "---\nname: a\nname: b\n---\n", SkillManifest{"b", std::nullopt, std::nullopt}},
      {"name on the opening line", "---name: a\n---\n", SkillManifest{"a", std::nullopt, std::nullopt}},
      {"no name line", "---\ndescription: d\n---\n", std::nullopt},
      {"upper case key", "---\nName: a\n---\n", std::nullopt},
      {"space before colon", "---\nname : a\n---\n", std::nullopt},
      {"no front matter", "name: a\n", std::nullopt},
      {"blank line first", "\n---\nname: a\n---\n", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF---\nname: a\n---\n", std::nullopt},
      {"not closed", "---\nname: a\n", std::nullopt},
      {"not utf-8", "---\nname: a\xFF\n---\n", std::nullopt},
      {"outside front matter", "---\n---\nname: a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parse_skill_manifest(c.text);
    // ASSERT, so a case whose presence differs stops before `c.want` is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->description, c.want->description);
    EXPECT_EQ(got->version, c.want->version);
  }
}

class CopyTest : public ::testing::Test {
 protected:
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    // Reads the whole file. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  lumox::test::TempHome scratch_;
  const fs::path root_ = scratch_.path();
};

// The file is set to mode 0750, and the copy must carry owner_all, group_read and group_exec. Both
// links are followed: the destination holds a real folder and a real file, with the targets'
// contents.
TEST_F(CopyTest, CopiesFoldersAndFollowsLinksKeepingPermissionBits) {
  const fs::path src = root_ / "src";
  write(src / "SKILL.md", "---\nname: x\n---\n");
  write(src / "bin" / "run.sh", "#!/bin/sh\n");
  ::chmod((src / "bin" / "run.sh").c_str(), 0750);
  write(root_ / "outside" / "shared.txt", "shared");
  fs::create_symlink(root_ / "outside", src / "linked-folder");
  fs::create_symlink(src / "SKILL.md", src / "linked-file");

  const fs::path dst = root_ / "dst";
  ASSERT_TRUE(copy_dir_recursive(src, dst).ok());
  EXPECT_EQ(read(dst / "bin" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dst / "bin" / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(fs::is_symlink(dst / "linked-folder"));
  EXPECT_EQ(read(dst / "linked-folder" / "shared.txt"), "shared");
  EXPECT_FALSE(fs::is_symlink(dst / "linked-file"));
  EXPECT_EQ(read(dst / "linked-file"), "---\nname: x\n---\n");
}

TEST_F(CopyTest, RefusesLinkCyclesBrokenLinksAndAFileAsSource) {
  const fs::path src = root_ / "loop";
  write(src / "a" / "f", "f");
  // A link from inside the tree back to its root would recurse without end. The copy reports the
  // system's "too many levels of symbolic links" error instead.
  fs::create_symlink(src, src / "a" / "back");
  auto looped = copy_dir_recursive(src, root_ / "out1");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");

  const fs::path broken = root_ / "broken";
  fs::create_directories(broken);
  fs::create_symlink(root_ / "nowhere", broken / "dangling");
  auto dangling = copy_dir_recursive(broken, root_ / "out2");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message, "No such file or directory (os error 2)");

  write(root_ / "file.txt", "x");
  auto from_file = copy_dir_recursive(root_ / "file.txt", root_ / "out3");
  ASSERT_FALSE(from_file.ok());
  EXPECT_EQ(from_file.error().message, "Not a directory (os error 20)");
  // The copy creates the destination before it checks the source, so removing it is left to the
  // caller, as the route test with a file source relies on.
  EXPECT_TRUE(fs::is_directory(root_ / "out3"));  // the target is made first; the caller cleans up
}

// The destination lies inside the source, so the walk would meet its own output. The copy refuses
// with the same loop error.
TEST_F(CopyTest, RefusesToCopyAFolderIntoItself) {
  const fs::path src = root_ / "ws";
  write(src / "x", "x");
  auto copied = copy_dir_recursive(src, src / "skills" / "ws");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message, "Too many levels of symbolic links (os error 40)");
}

}  // namespace
