/*
 * Tests the tool probe: how a version is read from a program's output, which program names are
 * accepted, the catalogue's entries, and probing fake programs. Each fixture test runs on a PATH
 * that FakePath replaces. A probe decides installed from `which` alone and runs the tool only when
 * `which` finds it. The version is the trimmed first stdout line, whatever the exit status.
 */
#include "main/tools/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/main/tools/fake_path.hpp"
#include "main/tools/catalogue.hpp"

namespace {

using namespace lumox::tools;
namespace fs = std::filesystem;

TEST(VersionFromOutput, TakesTheTrimmedFirstLineOfUtf8Output) {
  struct Case {
    std::string out;
    std::optional<std::string> version;
  };
  // The cases trace the rules. The first line ends at LF, and one CR before it is dropped. Unicode
  // white space is trimmed on both sides. A blank first line gives no version, and so does any
  // invalid UTF-8 anywhere in the output.
  const std::vector<Case> cases = {
      {"1.2.3\n", "1.2.3"},
      {"  claude 1.2.3  \r\nsecond", "claude 1.2.3"},
      {"no line feed", "no line feed"},
      {"", std::nullopt},
      {"\nsecond line", std::nullopt},
      {" \t\r\nsecond", std::nullopt},
      {"\xE2\x80\x83v2\xC2\xA0\n", "v2"},  // em space and no-break space are white space
      {"v1\r\r\n", "v1"},                  // only one carriage return goes, the other is trimmed
      {"v1\nbad \xFF", std::nullopt},      // bad bytes anywhere, also after the first line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(version_from_output(c.out), c.version);
  }
}

TEST(PlainProgramName, RefusesSeparatorsLeadingDashesAndNul) {
  EXPECT_TRUE(is_plain_program_name("claude"));
  EXPECT_TRUE(is_plain_program_name("a-b"));
  EXPECT_FALSE(is_plain_program_name("a/b"));
  EXPECT_FALSE(is_plain_program_name("/bin/sh"));
  EXPECT_FALSE(is_plain_program_name("-rf"));
  EXPECT_FALSE(is_plain_program_name(std::string("a\0b", 3)));
}

TEST(ToolCatalogue, HoldsTwelveToolsWithTheirPrograms) {
  std::vector<std::string_view> binaries;
  for (const auto& e : kToolCatalogue) binaries.push_back(e.binary);
  // The order is part of the contract: indices 8 and 11 below are aider and gh.
  EXPECT_EQ(binaries, (std::vector<std::string_view>{"ollama", "lms", "claude", "codex", "cursor", "windsurf", "cline",
                                                     "goose", "aider", "trae", "gemini", "gh"}));
  EXPECT_EQ(kToolCatalogue[8].icon, "/icons/api.svg");
  EXPECT_EQ(kToolCatalogue[11].name, "GitHub Copilot");
}

// A PATH holding only `which` and the fake tools that a test writes.
class FakePathTest : public ::testing::Test {
 protected:
  void tool(const std::string& name, const std::string& script) { path_.write_tool(name, script); }
  lumox::test::FakePath path_;
  // Declared after path_, so it is initialised from an already constructed FakePath; members are
  // built in declaration order.
  const fs::path dir_ = path_.dir();
};

TEST_F(FakePathTest, ReportsTheVersionLineWhateverTheExitStatus) {
  tool("claude", R"(printf '  claude 1.2.3  \r\nsecond\n'; exit 4)");
  const Probe p = probe_tool("claude");
  EXPECT_TRUE(p.installed);
  EXPECT_EQ(p.version, "claude 1.2.3");
}

TEST_F(FakePathTest, StderrOnlyEmptyAndNonUtf8OutputGiveNoVersion) {
  tool("errs", "echo 'v 1.0' >&2");
  tool("quiet", "exit 0");
  // \377 is the byte 0xFF, which is not valid UTF-8. The output is refused even though its first
  // line alone would be fine.
  tool("binary", R"(printf 'v1\n\377\n')");
  for (const char* name : {"errs", "quiet", "binary"}) {
    SCOPED_TRACE(name);
    const Probe p = probe_tool(name);
    EXPECT_TRUE(p.installed);
    EXPECT_EQ(p.version, std::nullopt);
  }
}

TEST_F(FakePathTest, AToolThatWhichDoesNotFindIsNeverRun) {
  EXPECT_FALSE(probe_tool("absent").installed);
  // With a `which` that finds nothing, even an existing tool is left alone.
  fs::remove(dir_ / "which");
  tool("which", "exit 1");
  tool("present", "touch \"$0.ran\"; echo 1.0");
  const Probe p = probe_tool("present");
  EXPECT_FALSE(p.installed);
  EXPECT_EQ(p.version, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "present.ran"));
}

TEST_F(FakePathTest, WithoutWhichNothingIsInstalled) {
  fs::remove(dir_ / "which");
  tool("claude", "echo 1.0");
  EXPECT_FALSE(probe_tool("claude").installed);
}

}  // namespace
