#include "lib/shell/stream_ring.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace lumox::desktop::shell::ring {
namespace {

// Byte `i` of the text the writer sends: depends on the position, so a lost, doubled or reordered
// piece shows.
char byte_at(std::uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 13)); }

// A new ring of `capacity` bytes and its memory file's descriptor, which the test hands on itself.
std::pair<Ring, lumox::UniqueFd> made(std::size_t capacity) {
  auto ring = Ring::create(capacity);
  if (!ring) {
    ADD_FAILURE() << ring.error().message;
    return {};
  }
  lumox::UniqueFd file = ring->take_file();
  return {std::move(*ring), std::move(file)};
}

// The ring that `fd` names, mapped (an empty ring when it cannot be).
Ring mapped(int fd) {
  auto ring = Ring::map(fd);
  return ring ? std::move(*ring) : Ring();
}

// Waits for a bell (or the other end's close) on `fd`; false after five seconds, which only a bell
// that was never rung can take.
bool wait_for_bell(int fd, bool* closed) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char bells[64];
  const ssize_t n = ::recv(fd, bells, sizeof bells, MSG_DONTWAIT);
  if (n == 0 && closed) *closed = true;
  return true;
}

// The reader's side, in a process of its own: reads the ring in pieces of varying size until the
// writer has closed its end and the ring is empty. Exit code 0 when every byte came in order.
[[noreturn]] void read_all(int fd, int block, std::uint64_t expected) {
  Ring ring = mapped(block);
  if (!ring) ::_exit(3);
  std::minstd_rand random(7);
  std::vector<char> buffer(70000);
  std::uint64_t at = 0;
  bool closed = false;
  for (;;) {
    const auto n = ring.read(buffer.data(), 1 + random() % buffer.size());
    if (!n) ::_exit(4);
    for (std::size_t i = 0; i < *n; ++i)
      if (buffer[i] != byte_at(at + i)) ::_exit(1);
    at += *n;
    if (*n > 0) {
      if (ring.writer_must_be_rung()) ::send(fd, "", 1, MSG_NOSIGNAL);
      continue;
    }
    if (!ring.reader_waits()) continue;
    if (closed) break;
    if (!wait_for_bell(fd, &closed)) ::_exit(2);
  }
  ::_exit(at == expected ? 0 : 5);
}

TEST(StreamRing, TextCrossesToAnotherProcessWholeAndInOrderWithBellsOnlyForAWaitingSide) {
  const int descriptors = test::open_descriptors(::getpid());
  {
    auto [ring, block] = made(64 * 1024);
    ASSERT_TRUE(block);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    constexpr std::uint64_t kTotal = 16u << 20;
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::close(fds[0]);
      read_all(fds[1], block.get(), kTotal);
    }
    ::close(fds[1]);
    block.reset();

    std::minstd_rand random(11);
    std::vector<char> piece;
    std::uint64_t at = 0;
    std::size_t bells = 0, pieces = 0;
    bool stuck = false;
    while (at < kTotal && !stuck) {
      piece.resize(std::min<std::uint64_t>(1 + random() % 20000, kTotal - at));
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(at + i);
      ++pieces;
      std::size_t off = 0;
      while (off < piece.size()) {
        const auto put = ring.write(piece.data() + off, piece.size() - off);
        ASSERT_TRUE(put.has_value());
        off += *put;
        if (ring.reader_must_be_rung()) ++bells, ::send(fds[0], "", 1, MSG_NOSIGNAL);
        if (off < piece.size() && ring.writer_waits() && !wait_for_bell(fds[0], nullptr)) {
          stuck = true;
          break;
        }
      }
      at += off;
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_FALSE(stuck) << "the reader never rang for room";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a wrong byte, 2: a bell never rung, 5: text missing";
    // A reader that keeps up is rung for some pieces; one rung for every piece would mean the flags
    // were never read.
    EXPECT_GT(bells, 0u);
    EXPECT_LT(bells, pieces);
  }
  EXPECT_EQ(test::open_descriptors(::getpid()), descriptors);
}

TEST(StreamRing, PositionsTheOtherSideCouldNotHaveWrittenBreakTheRing) {
  auto [writer, block] = made(4096);
  ASSERT_TRUE(block);
  Ring reader = mapped(block.get());
  ASSERT_TRUE(reader);
  // The positions as the other process could set them, through a mapping of the test's own.
  void* raw = ::mmap(nullptr, kHeaderBytes + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, block.get(), 0);
  block.reset();
  ASSERT_NE(raw, MAP_FAILED);
  auto* header = static_cast<Header*>(raw);
  struct Case {
    const char* what;
    std::uint64_t written, read;
    bool breaks;
  };
  const Case cases[] = {
      {"read past what was written", 10, 11, true},
      {"more unread than the ring holds", 5000, 0, true},
      {"a full ring", 4096 + 7, 7, false},
      {"positions past the first lap", (1ull << 40) + 3, (1ull << 40), false},
  };
  char out[8192];
  for (const Case& c : cases) {
    header->written = c.written;
    header->read = c.read;
    EXPECT_EQ(!writer.write("x", 1).has_value(), c.breaks) << c.what;
    header->written = c.written;
    header->read = c.read;
    EXPECT_EQ(!reader.read(out, sizeof out).has_value(), c.breaks) << c.what;
  }
  ::munmap(raw, kHeaderBytes + 4096);
}

TEST(StreamRing, OnlyASealedBlockOfASensibleSizeIsMapped) {
  const int descriptors = test::open_descriptors(::getpid());
  struct Case {
    const char* what;
    std::size_t bytes;
    bool seal;
    const char* error;
  };
  const Case cases[] = {
      {"unsealed, so it could be cut short under the mapping", kHeaderBytes + 4096, false,
       "the ring's block is not sealed"},
      {"no room after the header", kHeaderBytes, true, "the ring's block has an impossible size"},
      {"larger than any ring", kHeaderBytes + kMostCapacity + 1, true, "the ring's block has an impossible size"},
  };
  for (const Case& c : cases) {
    const int fd = ::memfd_create("ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
    if (c.seal) {
      ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    auto ring = Ring::map(fd);
    ASSERT_FALSE(ring) << c.what;
    EXPECT_EQ(ring.error().message, c.error) << c.what;
    ::close(fd);
  }
  // The block a ring is made with cannot be cut short by the process it is handed to.
  {
    auto [ring, block] = made(4096);
    ASSERT_TRUE(block);
    EXPECT_NE(::ftruncate(block.get(), 100), 0);
  }
  // A ring that keeps its memory file gives it back with its mapping.
  {
    auto ring = Ring::create(4096);
    ASSERT_TRUE(ring) << ring.error().message;
    EXPECT_EQ(test::open_descriptors(::getpid()), descriptors + 1);
  }
  EXPECT_EQ(test::open_descriptors(::getpid()), descriptors);
}

// An idle session keeps no ring memory: an emptied ring gives its pages back (the memory file holds
// only its header afterwards), one with unread text keeps them, and text written afterwards is
// read whole.
TEST(StreamRing, AnEmptiedRingGivesItsPagesBackAndOneWithTextKeepsThem) {
  constexpr std::size_t kCapacity = 1 << 20;
  auto [ring, block] = made(kCapacity);
  ASSERT_TRUE(block);
  Ring reader = mapped(block.get());
  ASSERT_TRUE(reader);
  const auto resident = [&] {
    struct stat st {};
    ::fstat(block.get(), &st);
    return static_cast<std::size_t>(st.st_blocks) * 512;
  };
  const std::string text(kCapacity, 'x');
  ASSERT_EQ(ring.write(text.data(), text.size()), kCapacity);
  EXPECT_GE(resident(), kCapacity);
  EXPECT_FALSE(ring.release_pages_if_empty()) << "the ring still holds text";
  EXPECT_GE(resident(), kCapacity);

  std::vector<char> out(kCapacity);
  ASSERT_EQ(reader.read(out.data(), out.size()), kCapacity);
  EXPECT_TRUE(ring.release_pages_if_empty());
  EXPECT_LE(resident(), kHeaderBytes);

  ASSERT_EQ(ring.write("after", 5), 5u);
  ASSERT_EQ(reader.read(out.data(), out.size()), 5u);
  EXPECT_EQ(std::string(out.data(), 5), "after");
}

}  // namespace
}  // namespace lumox::desktop::shell::ring
