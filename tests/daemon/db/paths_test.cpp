/*
 * Tests the pure helpers that name things on disk and in the database: slugs made from project
 * names, the check on workspace ids, paths under the home directory, id formats and the Unicode
 * text helpers. Each test is either a table of cases run through one call or a run of direct
 * expectations. The path test changes HOME through a ScopedEnv held for each case, so every
 * expectation there depends on the value set just before it.
 */
#include "db/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "db/text.hpp"
#include "lumox/utf8.hpp"
#include "lumox/workspace_id.hpp"
#include "support/scoped_env.hpp"

namespace lumox::db {
namespace {

// One row of the slug table: the project name given to slugify and the exact slug expected back.
struct SlugCase {
  const char* name;
  const char* slug;
};

// The cases show the rules slugify keeps: each run of characters that are neither letters nor
// numbers becomes one hyphen, hyphens at either end are dropped, each code point is lower-cased
// alone, and a name left with nothing becomes "project". For example "  Hello,   World!  " gives
// "hello-world", while "---" and "" give "project".
TEST(Slugify, KeepsUnicodeLettersAndFoldsEachCodePointAlone) {
  const SlugCase cases[] = {
      {"My Project", "my-project"},
      {"  Hello,   World!  ", "hello-world"},
      {"R&D Tools", "r-d-tools"},
      {"a_b.c", "a-b-c"},
      {"2024 Q1", "2024-q1"},
      {"Café Déjà Vu", "café-déjà-vu"},
      // Whole-string lower-casing would give the final sigma 'ς' at the end.
      {"ΣΟΦΟΣ", "σοφοσ"},
      {"½ cup", "½-cup"},
      {"---", "project"},
      {"!!!", "project"},
      {"", "project"},
      {"-Alpha-", "alpha"},
      // The full mapping of capital I with dot above is two code points: 'i' and U+0307.
      {"İstanbul", "i\xcc\x87stanbul"},
      // A combining mark is Alphabetic only for some marks; U+0301 is not, so it separates.
      {"e\xcc\x81t\xc3\xa9", "e-t\xc3\xa9"},
      // Emoji are symbols: separators, dropped at the ends.
      {"\xf0\x9f\x9a\x80 Launch \xf0\x9f\x8e\x89 Day", "launch-day"},
      {"\xf0\x9f\x98\x80", "project"},
      {"Ⅻ roman", "ⅻ-roman"},
      {"日本語 プロジェクト", "日本語-プロジェクト"},
      {"x\ty\nz", "x-y-z"},
  };
  // The name is streamed on failure so the failing row can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << "name: " << c.name;
}

TEST(CheckWorkspaceId, RefusesAnythingButOnePlainFolderName) {
  // The NUL case is built with an explicit length of 3, since a plain literal would stop at the
  // NUL and leave only "a".
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/tmp", false},
      {std::string("a\0b", 3), false},
      {"a/", false},
      {".team", true},
      {"...", true},
      {"Acme Corp", true},
      {"personal_user_01", true},
      {"a%2Fb", true},
      {"Ünïcødé", true},
      {"a\\b", true},
  };
  // Only one plain folder name passes: empty, "." and "..", any forward slash and an embedded NUL
  // are refused, while a leading dot, "...", spaces, percent escapes, non-ASCII letters and a
  // backslash are accepted.
  for (const auto& [ws, accepted] : cases) EXPECT_EQ(lumox::is_valid_workspace_id(ws), accepted) << ws;
}

TEST(WorkspacePaths, FollowHomeOnEveryCallWithItsFallbacks) {
  struct Case {
    std::optional<std::string> home;
    const char* workspace;
  };
  // Unset HOME gives a path starting with "./", an empty HOME gives a bare relative path, a
  // trailing slash on HOME is not doubled, "/" gives a path at the root, and the last home falls
  // back to the same "./" form as an unset one.
  const Case cases[] = {
      {std::nullopt, "./.lumox/workspaces/w"},
      {std::string(""), ".lumox/workspaces/w"},
      {std::string("/Users/ann"), "/Users/ann/.lumox/workspaces/w"},
      {std::string("/Users/ann/"), "/Users/ann/.lumox/workspaces/w"},
      {std::string("/"), "/.lumox/workspaces/w"},
      {std::string("/home/\xff"), "./.lumox/workspaces/w"},
  };
  // HOME is read on each call, not once, so each case's ScopedEnv changes the result.
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(workspace_dir("w").string(), c.workspace) << c.home.value_or("(unset)");
  }
  {
    // Under one home every other helper hangs off the workspace folder, with secrets and the
    // database inside its .internal folder.
    test::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(project_dir("w", "alpha").string(), "/h/.lumox/workspaces/w/projects/alpha");
    EXPECT_EQ(secrets_path("w").string(), "/h/.lumox/workspaces/w/.internal/secrets.json");
    EXPECT_EQ(database_path("w").string(), "/h/.lumox/workspaces/w/.internal/lumox.db");
    EXPECT_EQ(skills_dir("w").string(), "/h/.lumox/workspaces/w/skills");
  }
  // With HOME unset again, the database path takes the same "./" fallback as the workspace folder.
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(database_path("w").string(), "./.lumox/workspaces/w/.internal/lumox.db");
}

TEST(Identifiers, UseDecimalSecondsAndBareLowerCaseHexNanoseconds) {
  // The hex has no prefix and no zero padding: 255 gives "ff" and 999999999, the largest count
  // below one second, gives the eight digits "3b9ac9ff".
  EXPECT_EQ(nanos_hex_of(0), "0");
  EXPECT_EQ(nanos_hex_of(255), "ff");
  EXPECT_EQ(nanos_hex_of(999'999'999), "3b9ac9ff");
  EXPECT_EQ(project_id(1700000000, nanos_hex_of(255)), "proj_1700000000_ff");
  EXPECT_EQ(chat_id(1700000000, nanos_hex_of(255)), "c_1700000000_ff");
  EXPECT_EQ(project_id(1700000000, nanos_hex_of(0)), "proj_1700000000_0");
  EXPECT_EQ(skill_id("pdf-tools"), "skill_pdf-tools");
  // A slash in a skill name becomes an underscore, so "team/pdf" gives "skill_team_pdf".
  EXPECT_EQ(skill_id("team/pdf"), "skill_team_pdf");
  // The live value must match the same form: "0", or one to eight lower-case hex digits without a
  // leading zero.
  EXPECT_TRUE(std::regex_match(nanos_hex(), std::regex("0|[1-9a-f][0-9a-f]{0,7}")));
  // Only a lower bound can be checked, as the clock's real value differs on each run.
  EXPECT_GT(now_secs(), 1'600'000'000);
}

TEST(UnicodeText, TrimsWhiteSpaceAndCountsScalarValues) {
  EXPECT_EQ(trim_unicode_whitespace("  sk-1\n"), "sk-1");
  // U+00A0 no-break space and U+3000 ideographic space are White_Space; U+200B is not.
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
  // last_scalars counts scalar values, not bytes: the last case keeps four four-byte scalars and
  // drops only the leading "x", and a string shorter than the count comes back whole.
  EXPECT_EQ(last_scalars("abcdefg", 4), "defg");
  EXPECT_EQ(last_scalars("ab", 4), "ab");
  EXPECT_EQ(last_scalars("x\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82\xf0\x9f\x98\x83", 4),
            "\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82\xf0\x9f\x98\x83");
  EXPECT_TRUE(is_valid_utf8("café"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // an overlong "/"
}

}  // namespace
}  // namespace lumox::db
