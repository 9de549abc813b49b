// The glibc pseudo-terminal: posix_openpt for the pair, the platform's spawn for the child.
//
// Every descriptor is opened close-on-exec, so that a program started by another thread at the
// same moment never inherits a terminal (an inherited program side would keep the output from ever
// ending). The master's open file is non-blocking: writes wait with poll and give up after a stall,
// and reads wait with poll too.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "lib/platform/spawn.hpp"
#include "lib/pty/pty.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// How long a write may wait without the terminal accepting a single byte. There is no limit on
// the whole: a paste to a program that takes some of it within every such window is written whole,
// at whatever pace the program reads (later writes of the session wait behind it).
constexpr auto kWriteStall = std::chrono::milliseconds(10'000);

Clock::duration write_stall() {
#ifdef LUMOX_TEST_SEAMS
  if (const char* ms = std::getenv("LUMOX_TEST_WRITE_STALL_MS"); ms && *ms)
    return std::chrono::milliseconds(std::atol(ms));
#endif
  return kWriteStall;
}
// How long a closed terminal's readers keep draining before its program is hung up.
constexpr auto kCloseGrace = std::chrono::milliseconds(2000);
// A read that brings at least kStreamingRead bytes marks output that is streaming. The next read
// then first watches the count of bytes waiting for up to kWatchStreaming, without sleeping: a read
// or poll that finds the terminal empty sleeps in the kernel until the terminal's flush worker has
// run, and being woken again for each piece of about 4 KiB cost a streaming terminal a tenth of
// its rate or more. Echoes and prompts are smaller than this and are never watched for.
constexpr std::size_t kStreamingRead = 2048;
constexpr auto kWatchStreaming = std::chrono::microseconds(200);

// Watching keeps a processor busy meanwhile. On a machine with one or two, that processor is taken
// from the program writing the output or from the page drawing it, so the reader sleeps there.
bool may_watch() {
  static const bool enough = std::thread::hardware_concurrency() > 2;
  return enough;
}

// "<what>: <the system's message>", for a failed call on the terminal. (The program's other OS
// error texts, "<message> (os error N)", come from lumox::os_error_text.)
Error call_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::error_code(err, std::generic_category()).message());
}

// Shared by a master and its readers: the master raises it when released, so that a reader blocked
// in poll learns that the terminal is closing.
class CloseNotice {
 public:
  CloseNotice() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void raise() {
    if (!fd_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }

 private:
  UniqueFd fd_;
};

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

class UnixReader final : public PtyReader {
 public:
  UnixReader(UniqueFd fd, std::shared_ptr<CloseNotice> notice) : fd_(std::move(fd)), notice_(std::move(notice)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (streaming_ && may_watch()) watch_for_output();
    for (;;) {
      if (!fd_) return std::size_t{0};
      // Read first and wait only when nothing is there: under a stream of output this halves the
      // system calls per read.
      const ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n > 0) {
        streaming_ = static_cast<std::size_t>(n) >= kStreamingRead;
        return static_cast<std::size_t>(n);
      }
      streaming_ = false;
      if (n == 0) return std::size_t{0};
      // Linux answers EIO once the program side of the terminal has closed: the output has ended.
      if (errno == EIO) return std::size_t{0};
      if (errno != EAGAIN && errno != EINTR) return call_error("read", errno);
      if (errno == EINTR) continue;

      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {closing_ ? -1 : notice_->fd(), POLLIN, 0}};
      const int timeout = closing_ ? poll_timeout_ms(hangup_at_) : -1;
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return call_error("poll", errno);
      }
      if (fds[0].revents != 0) continue;
      if (fds[1].revents != 0) {
        closing_ = true;
        hangup_at_ = Clock::now() + kCloseGrace;
        continue;
      }
      if (closing_ && Clock::now() >= hangup_at_) {
        // The terminal was closed and its program did not end on the end of its input: closing the
        // last master handle hangs the program up.
        fd_.reset();
        return std::size_t{0};
      }
    }
  }

 private:
  // Returns once the terminal has bytes waiting or kWatchStreaming has passed. The count of bytes
  // waiting is read without the wait for the flush worker that a read or poll of an empty terminal
  // makes.
  void watch_for_output() {
    const auto until = Clock::now() + kWatchStreaming;
    int waiting = 0;
    do {
      if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting > 0) return;
    } while (Clock::now() < until);
  }

  UniqueFd fd_;
  std::shared_ptr<CloseNotice> notice_;
  bool closing_ = false;
  bool streaming_ = false;
  Clock::time_point hangup_at_{};
};

class UnixWriter final : public PtyWriter {
 public:
  UnixWriter(UniqueFd fd, std::shared_ptr<CloseNotice> notice) : fd_(std::move(fd)), notice_(std::move(notice)) {}

  ~UnixWriter() override {
    // A line feed and the end-of-file character end the input of a program that reads lines. This
    // may run under the registry lock, so it never waits: what the terminal cannot take is dropped.
    std::string tail = "\n";
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) == 0 && tio.c_cc[VEOF] != _POSIX_VDISABLE)
      tail.push_back(static_cast<char>(tio.c_cc[VEOF]));
    [[maybe_unused]] auto n = ::write(fd_.get(), tail.data(), tail.size());
  }

  Result<std::size_t> write_some(std::string_view bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return call_error("write", errno);
      break;
    }
    return written;
  }

  Result<void> write_all(std::string_view bytes) override {
    const auto stall = write_stall();
    auto deadline = Clock::now() + stall;
    bool closing = false;
    while (!bytes.empty()) {
      auto n = write_some(bytes);
      if (!n) return std::move(n).error();
      if (*n > 0) {
        bytes.remove_prefix(*n);
        deadline = Clock::now() + stall;
        continue;
      }
      // Once the terminal is closing its program is about to be hung up: waiting for it to read
      // would only hold the hang-up back.
      if (closing) return Error("the terminal was closed (" + std::to_string(bytes.size()) + " bytes not written)");
      if (Clock::now() >= deadline)
        return Error("the program is not reading its terminal input (" + std::to_string(bytes.size()) +
                     " bytes not written)");
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {notice_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, poll_timeout_ms(deadline)) < 0 && errno != EINTR) return call_error("poll", errno);
      if (fds[1].revents != 0) closing = true;
    }
    return {};
  }

  // Bytes go straight into the terminal; there is no buffer of our own to flush.
  Result<void> flush() override { return {}; }

 private:
  UniqueFd fd_;
  std::shared_ptr<CloseNotice> notice_;
};

class UnixChild final : public PtyChild {
 public:
  explicit UnixChild(pid_t pid) : pid_(pid) {}
  ~UnixChild() override {
    // A child that was never waited for is reaped if it has already ended; otherwise it is left to
    // run (nothing here may block).
    if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
  }

  Result<std::uint32_t> wait() override {
    if (pid_ <= 0) return Error("child already waited for");
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return call_error("waitpid", errno);
    }
    pid_ = -1;
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return std::uint32_t{1};
  }

 private:
  pid_t pid_;
};

class UnixMaster final : public PtyMaster {
 public:
  explicit UnixMaster(UniqueFd fd) : fd_(std::move(fd)), notice_(std::make_shared<CloseNotice>()) {}
  ~UnixMaster() override { notice_->raise(); }

  Result<void> resize(TermSize size) override {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return call_error("resize terminal", errno);
    return {};
  }

  Result<std::unique_ptr<PtyReader>> clone_reader() override {
    auto fd = dup_fd();
    if (!fd) return std::move(fd).error();
    return std::unique_ptr<PtyReader>(std::make_unique<UnixReader>(std::move(*fd), notice_));
  }

  Result<std::unique_ptr<PtyWriter>> take_writer() override {
    if (writer_taken_) return Error("cannot take writer more than once");
    auto fd = dup_fd();
    if (!fd) return std::move(fd).error();
    writer_taken_ = true;
    return std::unique_ptr<PtyWriter>(std::make_unique<UnixWriter>(std::move(*fd), notice_));
  }

 private:
  Result<UniqueFd> dup_fd() {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return call_error("dup terminal", errno);
    return UniqueFd(fd);
  }

  UniqueFd fd_;
  std::shared_ptr<CloseNotice> notice_;
  bool writer_taken_ = false;
};

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return {};
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string account_entry(bool want_shell) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  const char* text = want_shell ? pw.pw_shell : pw.pw_dir;
  return text ? std::string(text) : std::string();
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

class UnixPty final : public Pty {
 public:
  Result<PtyProcess> spawn(TermSize size, const PtyCommand& command) override {
    if (holds_nul(command.program) || holds_nul(command.cwd))
      return Error("unable to spawn: a NUL byte in the command");
    for (const auto& a : command.args)
      if (holds_nul(a)) return Error("unable to spawn " + command.program + ": a NUL byte in an argument");
    for (const auto& e : command.env)
      if (holds_nul(e)) return Error("unable to spawn " + command.program + ": a NUL byte in the environment");

    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return call_error("open terminal", errno);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return call_error("open terminal", errno);
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return call_error("open terminal", errno);
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return call_error("open terminal", errno);
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return call_error("resize terminal", errno);
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return call_error("open terminal", errno);

    std::vector<std::string> env = command.env;
    if (auto shell = account_entry(true); !shell.empty()) set_env(env, "SHELL", shell);

    std::string cwd = command.cwd;
    if (!is_folder(cwd)) {
      cwd = env_value(env, "HOME");
      if (cwd.empty()) cwd = account_entry(false);
    }

    std::string program;
    if (command.program.find('/') != std::string::npos) {
      program = command.program;
      const std::string seen_from_child = (program[0] == '/' || cwd.empty()) ? program : cwd + "/" + program;
      if (::access(seen_from_child.c_str(), F_OK) != 0)
        return Error("unable to spawn " + command.program + ": " +
                     std::error_code(errno, std::generic_category()).message());
    } else {
      auto found = find_program(command.program, env_value(env, "PATH"));
      if (!found) return std::move(found).error();
      program = std::move(*found);
    }

    // The child starts clean (default signal dispositions, an empty signal mask, only descriptors
    // 0, 1 and 2) as the leader of a new session on the terminal, which is also its standard input,
    // output and error.
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    desktop::platform::SpawnSetup setup;
    setup.search_path = false;
    setup.program = program;
    setup.env = std::move(env);
    setup.cwd = cwd;
    setup.controlling_terminal = name;
    pid_t pid = -1;
    int rc = desktop::platform::spawn_clean(argv, setup, pid);
    if (rc != 0 && !cwd.empty() && !is_folder(cwd)) {
      // A folder that vanished since it was chosen leaves the child where it is.
      setup.cwd.clear();
      rc = desktop::platform::spawn_clean(argv, setup, pid);
    }
    slave.reset();
    if (rc != 0) return call_error("unable to spawn " + command.program, rc);
    return PtyProcess{std::make_unique<UnixMaster>(std::move(master)), std::make_unique<UnixChild>(pid)};
  }

 private:
  static void set_env(std::vector<std::string>& env, std::string_view name, const std::string& value) {
    const std::string prefix = std::string(name) + "=";
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        return;
      }
    }
    env.push_back(prefix + value);
  }
};

}  // namespace

Result<std::string> find_program(std::string_view program, std::string_view path) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (!program.empty()) {
    while (true) {
      const auto colon = path.find(':');
      const auto dir = path.substr(0, colon);
      if (!dir.empty()) {
        std::string candidate = std::string(dir) + "/" + std::string(program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
          return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Error("unable to spawn " + std::string(program) + ": not found in PATH");
}

Pty& system_pty() {
  static UnixPty pty;
  return pty;
}

}  // namespace lumox::terminal
