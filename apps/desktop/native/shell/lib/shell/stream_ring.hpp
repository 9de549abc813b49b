// A stream's text between the window's process and the page's: a ring in a block of memory the two
// processes share, with a socket beside it as the doorbell.
//
// The writer copies text into the ring and rings (one byte on the socket) only when the reader has
// said it is about to wait; the reader rings back only when the writer has said it is waiting for
// room. While both keep busy — a program flooding its terminal, the page working through it —
// the text passes without a system call, and neither side wakes the other for every piece.
//
// Each side's flag and the other side's position follow the usual order: publish your own word,
// a full fence, then read the other's. Of a writer that publishes text and then looks for a waiting
// reader, and a reader that says it waits and then looks for text, at least one sees the other, so
// no text is left unannounced and no room unannounced.
//
// The block is one page of positions and flags, then the ring. Neither side trusts what the other
// writes there beyond its own stream: a position out of bounds reads as a broken ring.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lumox/os_error.hpp"
#include "lumox/result.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::desktop::shell::ring {

// What the window and the page's stream reader speak: this block and the messages about it. The
// reader is a module of its own that an update of the program alone leaves as it was, so the page
// says which protocol its reader speaks, and the window sends streams only to a reader that speaks
// its own. Raise it with any change either side would read differently.
inline constexpr std::uint32_t kStreamProtocol = 3;

inline constexpr std::size_t kHeaderBytes = 4096;

struct Header {
  alignas(64) std::uint64_t written;  // bytes the writer has put in the ring, ever
  alignas(64) std::uint64_t read;     // bytes the reader has taken out, ever
  alignas(64) std::uint32_t reader_waits;
  alignas(64) std::uint32_t writer_waits;
};
static_assert(sizeof(Header) <= kHeaderBytes);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// The largest ring either side maps.
inline constexpr std::size_t kMostCapacity = 64u << 20;

// A mapped block of kHeaderBytes + `capacity` bytes and, on the side that made it, the memory
// file's descriptor: both are given back with the ring (move only).
class Ring {
 public:
  Ring() = default;
  Ring(Ring&& other) noexcept { *this = std::move(other); }
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      reset();
      header_ = std::exchange(other.header_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~Ring() { reset(); }

  // Makes the block of a new ring of `capacity` bytes: a memory file sealed at its size, so that
  // the other process can neither shrink it under this one's mapping nor grow it. The ring keeps
  // the file's descriptor (close-on-exec) until take_file() hands it over.
  static lumox::Result<Ring> create(std::size_t capacity) {
    lumox::UniqueFd file(::memfd_create("lumox-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return failure("no memory file for a ring");
    if (::ftruncate(file.get(), static_cast<off_t>(kHeaderBytes + capacity)) != 0)
      return failure("the ring's memory file cannot be sized");
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return failure("the ring's memory file cannot be sealed");
    auto ring = map(file.get());
    if (!ring) return ring;
    ring->file_ = std::move(file);
    // The reader starts out waiting for the first bell.
    store32(ring->header_->reader_waits, 1);
    return ring;
  }
  // Maps the block of a ring that `fd` names (the descriptor stays the caller's): a failure when it
  // is not a sealed block of a sensible size.
  static lumox::Result<Ring> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure("the ring's block cannot be read");
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return lumox::fail("the ring's block is not sealed");
    const auto bytes = static_cast<std::size_t>(st.st_size);
    if (st.st_size <= 0 || bytes <= kHeaderBytes || bytes - kHeaderBytes > kMostCapacity)
      return lumox::fail("the ring's block has an impossible size");
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (block == MAP_FAILED) return failure("the ring's block cannot be mapped");
    return Ring(block, bytes - kHeaderBytes);
  }
  // The memory file's descriptor, for the other process; this ring stays mapped.
  lumox::UniqueFd take_file() { return std::move(file_); }

  void reset() {
    if (header_) ::munmap(header_, kHeaderBytes + capacity_);
    header_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    file_.reset();
  }

  explicit operator bool() const { return header_ != nullptr; }
  std::size_t capacity() const { return capacity_; }

  // The writer's side (one writer at a time). Copies as much of `text` as there is room for and
  // gives the count, or nothing when the reader's position is impossible.
  std::optional<std::size_t> write(const char* text, std::size_t size) {
    const auto at = positions();
    if (!at) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(size, capacity_ - (at->written - at->read));
    copy_in(at->written % capacity_, text, n);
    store(header_->written, at->written + n, std::memory_order_release);
    return n;
  }
  // After a write: true when the reader was waiting, and it must now be rung (the flag is cleared).
  bool reader_must_be_rung() { return take_flag(header_->reader_waits); }
  // The writer has found the ring full and will wait for the doorbell: true when there is still no
  // room, false when room has come meanwhile (write again).
  bool writer_waits() {
    return says_it_waits(header_->writer_waits, [&](const Positions& at) { return at.written - at.read >= capacity_; });
  }

  // The writer's side, between writes: when the ring is empty, gives its pages back to the system
  // (in both processes; they come back zeroed when next written) and says true. An empty ring stays
  // empty until the writer writes again: the reader reads only what was written.
  bool release_pages_if_empty() {
    const auto at = positions();
    if (!at || at->written != at->read) return false;
    return ::madvise(data_, capacity_, MADV_REMOVE) == 0;
  }

  // The reader's side. Copies up to `size` bytes out and gives the count (0: the ring is empty),
  // or nothing when the writer's position is impossible.
  std::optional<std::size_t> read(char* out, std::size_t size) {
    const auto at = positions();
    if (!at) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(size, at->written - at->read);
    copy_out(at->read % capacity_, out, n);
    store(header_->read, at->read + n, std::memory_order_release);
    return n;
  }
  // After a read: true when the writer was waiting for room, and it must now be rung.
  bool writer_must_be_rung() { return take_flag(header_->writer_waits); }
  // The reader has found the ring empty and will wait for the doorbell: true when it is still
  // empty, false when text has come meanwhile (read again).
  bool reader_waits() {
    return says_it_waits(header_->reader_waits, [](const Positions& at) { return at.written == at.read; });
  }

 private:
  struct Positions {
    std::uint64_t written, read;
  };

  Ring(void* block, std::size_t capacity)
      : header_(static_cast<Header*>(block)), data_(static_cast<char*>(block) + kHeaderBytes), capacity_(capacity) {}

  static lumox::Unexpected failure(const char* what) {
    return lumox::fail(std::string(what) + ": " + lumox::os_error_text(errno));
  }

  // Both positions, or nothing when they cannot both be true: more read than written, or more
  // unread than the ring holds.
  std::optional<Positions> positions() const {
    const Positions at{load(header_->written, std::memory_order_acquire),
                       load(header_->read, std::memory_order_acquire)};
    if (at.read > at.written || at.written - at.read > capacity_) return std::nullopt;
    return at;
  }
  // Raises this side's flag, then looks at the positions again: true when `still` holds (the side
  // may wait for the doorbell), false with the flag lowered when it no longer does, or when the
  // positions are impossible (the next read or write finds that out).
  template <class Still>
  bool says_it_waits(std::uint32_t& flag, Still still) {
    store32(flag, 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (const auto at = positions(); at && still(*at)) return true;
    store32(flag, 0);
    return false;
  }

  static std::uint64_t load(std::uint64_t& word, std::memory_order order) {
    return std::atomic_ref<std::uint64_t>(word).load(order);
  }
  static void store(std::uint64_t& word, std::uint64_t value, std::memory_order order) {
    std::atomic_ref<std::uint64_t>(word).store(value, order);
  }
  static void store32(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
  }
  static bool take_flag(std::uint32_t& word) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t> flag(word);
    return flag.load(std::memory_order_relaxed) != 0 && flag.exchange(0, std::memory_order_relaxed) != 0;
  }
  void copy_in(std::size_t at, const char* text, std::size_t n) {
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(data_ + at, text, first);
    std::memcpy(data_, text + first, n - first);
  }
  void copy_out(std::size_t at, char* out, std::size_t n) const {
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(out, data_ + at, first);
    std::memcpy(out + first, data_, n - first);
  }

  Header* header_ = nullptr;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  lumox::UniqueFd file_;
};

}  // namespace lumox::desktop::shell::ring
