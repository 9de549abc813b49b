/*
 * Tests the session file under HOME/.lumox. save_session writes the given text byte for byte with
 * mode 0600, load_session returns it as a JSON string, and clear_session removes it; each answers
 * null on success. The fixture points HOME at a fresh temporary folder before each test, and
 * session_path is read from HOME on every call, so a ScopedEnv change takes effect at once.
 * Failures come back as the system's error text with its number.
 */
#include "lib/commands/session_storage.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace lumox::commands {
namespace {

namespace fs = std::filesystem;
using lumox::test::slurp;
using test::ScopedEnv;

// Folds both outcomes into one comparable string, so a single EXPECT_EQ checks a success value or
// an error message alike.
std::string result_text(const Result<ordered_json>& r) { return r ? r->dump() : "error: " + r.error().message; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file-type bits, so a private file compares as exactly 0600.
  return st.st_mode & 0777;
}

class SessionFile : public ::testing::Test {
 protected:
  void SetUp() override { temp.apply(); }
  fs::path file() const { return home / ".lumox" / "session.json"; }

  test::TempHome temp;
  // Declared after temp, so it is initialised from an already-built TempHome, because members
  // initialise in declaration order.
  const fs::path home = temp.path();
};

TEST_F(SessionFile, PathFollowsHomeOnEveryCall) {
  EXPECT_EQ(session_path(), home / ".lumox" / "session.json");
  {
    // An unset HOME, or one holding a byte that is not valid UTF-8, falls back to a path starting
    // with "./". An empty HOME gives a plain relative path instead.
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(session_path(), fs::path("./.lumox/session.json"));
  }
  {
    ScopedEnv bad("HOME", std::string("/tmp/\xFF"));
    EXPECT_EQ(session_path(), fs::path("./.lumox/session.json"));
  }
  ScopedEnv empty("HOME", std::string());
  EXPECT_EQ(session_path(), fs::path(".lumox/session.json"));
}

TEST_F(SessionFile, SavedTextComesBackByteForByteInAPrivateFile) {
  const std::string text = "{\"accessToken\":\"a\",\n  \"user\" : {\"name\":\"Zoë\"}\t}\r\n  ";
  EXPECT_EQ(result_text(save_session(text)), "null");
  EXPECT_EQ(slurp(file()), text);
  EXPECT_EQ(mode_of(file()), 0600u);
  // load_session gives back the raw text as one JSON string value rather than parsing it, so its
  // dump equals the dump of json(text).
  EXPECT_EQ(result_text(load_session()), json(text).dump());
  // Nothing but the session file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".lumox"), fs::directory_iterator()), 1);
}

TEST_F(SessionFile, ReplacingAWorldReadableFileLeavesItPrivate) {
  fs::create_directories(home / ".lumox");
  std::ofstream(file()) << "old text that is much longer than the new one";
  ::chmod(file().c_str(), 0644);
  ASSERT_EQ(result_text(save_session("new")), "null");
  // The old text is longer than the new one, so an exact match also shows the file was cut to the
  // new length rather than overwritten in place.
  EXPECT_EQ(slurp(file()), "new");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SessionFile, MissingFileOrFolderIsNullForLoadAndClear) {
  EXPECT_EQ(result_text(load_session()), "null");
  EXPECT_EQ(result_text(clear_session()), "null");
  ASSERT_EQ(result_text(save_session("s")), "null");
  EXPECT_EQ(result_text(clear_session()), "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(result_text(clear_session()), "null");
  EXPECT_EQ(result_text(load_session()), "null");
}

TEST_F(SessionFile, WithoutHomeTheWorkingFolderHoldsIt) {
  const fs::path before = fs::current_path();
  fs::current_path(home);
  {
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(result_text(save_session("cwd")), "null");
    EXPECT_EQ(result_text(load_session()), R"("cwd")");
  }
  fs::current_path(before);
  EXPECT_EQ(slurp(home / ".lumox" / "session.json"), "cwd");
}

TEST_F(SessionFile, AFolderInTheFilesPlaceGivesTheIoErrorText) {
  fs::create_directories(file());
  EXPECT_EQ(result_text(load_session()), "error: Is a directory (os error 21)");
  EXPECT_EQ(result_text(clear_session()), "error: Is a directory (os error 21)");
  EXPECT_EQ(result_text(save_session("x")), "error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".lumox"), fs::directory_iterator()), 1);
}

TEST_F(SessionFile, AFileInTheFoldersPlaceStopsTheSave) {
  std::ofstream(home / ".lumox") << "not a folder";
  EXPECT_EQ(result_text(save_session("x")), "error: File exists (os error 17)");
}

TEST_F(SessionFile, InvalidUtf8IsAnErrorOnLoad) {
  fs::create_directories(home / ".lumox");
  std::ofstream(file(), std::ios::binary) << "{\"a\":\"\xC3\x28\"}";
  EXPECT_EQ(result_text(load_session()), "error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace lumox::commands
