/*
 * Checks that seal_text gives a file holding exactly the text's bytes, sealed against writes,
 * resizing, writable mappings and new seals, and that the descriptor goes away with the object.
 */
#include "lumox/sealed_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/resource_counts.hpp"

namespace lumox {
namespace {

TEST(SealedText, TheFileHoldsExactlyTheTextCanNeverChangeAndClosesWithIt) {
  const std::size_t before = lumox::test::descriptors();
  std::string text;
  // Builds more than 300000 bytes of escaped text with a two-byte character, so the file spans
  // many pages.
  for (int i = 0; text.size() < 300000; ++i) text += "{\"n\":" + std::to_string(i) + ",\"s\":\"\\u0000\xC3\xA9\"},";
  {
    auto sealed = seal_text(text, true);
    EXPECT_EQ(sealed->text, text);
    ASSERT_TRUE(sealed->file);
    const int fd = sealed->file.get();
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), text.size());
    // Reading one byte past the size proves the file ends exactly where the text does.
    std::string read(text.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(text.size()));
    read.resize(text.size());
    EXPECT_TRUE(read == text);
    const int seals = ::fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // Neither a write, nor a change of size, nor a writable mapping is allowed.
    EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(fd, 0), 0);
    EXPECT_NE(::ftruncate(fd, static_cast<off_t>(text.size() + 1)), 0);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    // Nor can the seals be undone or added to.
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    // The sealed file is the only descriptor added.
    EXPECT_EQ(lumox::test::descriptors(), before + 1);

    auto plain = seal_text("[]", false);
    EXPECT_EQ(plain->text, "[]");
    EXPECT_FALSE(plain->file);
  }
  // Leaving the scope drops the last shared owner, which closes the file.
  EXPECT_EQ(lumox::test::descriptors(), before);
}

}  // namespace
}  // namespace lumox
