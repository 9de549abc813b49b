/*
 * Tests os_error_text against the system's messages, UniqueFd's closing on move, release and
 * close, the workspace id rule, and canonical_reason's phrases.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>

#include "lumox/http_status.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"
#include "lumox/workspace_id.hpp"
#include "support/resource_counts.hpp"

namespace {

TEST(OsErrorText, GivesTheSystemTextAndTheNumber) {
  // The expected numbers are Linux errno values, and the texts are glibc's English messages.
  EXPECT_EQ(lumox::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(lumox::os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(lumox::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  // An unknown number still gets a system text, which carries the number itself.
  EXPECT_EQ(lumox::os_error_text(100000), "Unknown error 100000 (os error 100000)");
}

// F_GETFD fails on a descriptor that is not open, so this tells whether a close happened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesItsDescriptorOnceOnEveryPath) {
  const std::size_t before = lumox::test::descriptors();
  int raw = -1;
  {
    lumox::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    lumox::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(moved.get(), raw);
    lumox::UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other_raw = other.get();
    other = std::move(moved);  // closes what `other` held
    EXPECT_FALSE(is_open(other_raw));
    EXPECT_EQ(other.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(lumox::test::descriptors(), before);

  lumox::UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release gives up ownership without closing, so the test closes the raw descriptor itself.
  const int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(released));
  ::close(released);

  lumox::UniqueFd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // close reports 0 on success and leaves the object empty, so nothing is closed a second time.
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(closed);
  EXPECT_EQ(lumox::test::descriptors(), before);
}

TEST(WorkspaceId, AcceptsOnlyOnePlainFolderName) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Dot names other than "." and "..", spaces, non-ASCII bytes and backslashes are all allowed;
  // only the empty id, the two dot names, '/' and NUL fail.
  const std::vector<Case> cases = {
      {"default", true},
      {"my workspace", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lumox::is_valid_workspace_id(c.id), c.valid) << testing::PrintToString(c.id);
}

TEST(CanonicalReason, GivesTheStandardPhraseOrNothing) {
  EXPECT_EQ(lumox::canonical_reason(200), "OK");
  EXPECT_EQ(lumox::canonical_reason(404), "Not Found");
  EXPECT_EQ(lumox::canonical_reason(418), "I'm a teapot");
  EXPECT_EQ(lumox::canonical_reason(203), "Non Authoritative Information");
  EXPECT_EQ(lumox::canonical_reason(511), "Network Authentication Required");
  // A code with no phrase, such as 299 or 0, gives the empty text.
  EXPECT_EQ(lumox::canonical_reason(299), "");
  EXPECT_EQ(lumox::canonical_reason(0), "");
}

}  // namespace
