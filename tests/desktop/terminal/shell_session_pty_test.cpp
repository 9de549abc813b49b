// Terminal sessions on real pseudo-terminals with the real /bin/sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/commands/terminal_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumox::commands;
using lumox::terminal::ShellRegistry;
using lumox::terminal::system_pty;

// A safety net so that a broken session fails the test instead of hanging it; nothing is timed.
constexpr auto kPatience = std::chrono::seconds(30);

class Events {
 public:
  lumox::terminal::EventEmitter emitter() {
    return [this](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(event, payload);
      changed_.notify_all();
    };
  }

  // Waits for the exit event of `id` and gives its code, or -1 when none came.
  long long wait_exit(const std::string& id) {
    std::unique_lock lock(mutex_);
    long long code = -1;
    changed_.wait_for(lock, kPatience, [&] {
      for (const auto& [e, p] : log_)
        if (e == "shell-exit:" + id) code = p.get<long long>();
      return code >= 0;
    });
    return code;
  }

  // Waits until the output of `id` holds `needle`.
  bool wait_output(const std::string& id, const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return output_locked(id).find(needle) != std::string::npos; });
  }

  // Waits until every id has reported as many exits as sessions were started under it.
  bool wait_exits(const std::map<std::string, int>& started) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& [id, count] : started) {
        int exits = 0;
        for (const auto& entry : log_) exits += entry.first == "shell-exit:" + id;
        if (exits < count) return false;
      }
      return true;
    });
  }

  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_locked(id);
  }

  std::vector<std::pair<std::string, nlohmann::json>> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::string output_locked(const std::string& id) const {
    std::string out;
    for (const auto& [e, p] : log_)
      if (e == "shell-data:" + id) out += p.get<std::string>();
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> log_;
};

class ShellSessionPty : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }
  // Reader threads outlive the registry and emit into events_: close what is still open and wait
  // until every session has reported its exit, so that none emits into a finished test.
  void TearDown() override {
    for (const auto& entry : started_) EXPECT_TRUE(shell_close(registry_, entry.first).ok());
    EXPECT_TRUE(events_.wait_exits(started_)) << "a session did not end";
  }

  lumox::Result<nlohmann::ordered_json> spawn(const std::string& id, const std::string& cmd,
                                              std::vector<std::string> args,
                                              std::optional<std::string> cwd = std::nullopt, std::uint16_t cols = 80,
                                              std::uint16_t rows = 24) {
    auto r = shell_spawn(registry_, system_pty(), events_.emitter(),
                         SpawnRequest{id, cmd, std::move(args), cwd, cols, rows});
    if (r.ok()) ++started_[id];
    return r;
  }

  // Runs one sh script to its end and gives its output.
  std::string run_sh(const std::string& id, const std::string& script, std::optional<std::string> cwd = std::nullopt) {
    auto r = spawn(id, "/bin/sh", {"-c", script}, std::move(cwd));
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_GE(events_.wait_exit(id), 0);
    return events_.output(id);
  }

  lumox::test::TempHome scratch_;
  const fs::path root_ = scratch_.path();
  const fs::path home_ = root_ / "home";
  lumox::test::ScopedEnv home_env_{"HOME", home_.string()};
  Events events_;
  ShellRegistry registry_;
  std::map<std::string, int> started_;
};

// The terminal turns the program's LF into CRLF.
std::string lines(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

TEST_F(ShellSessionPty, ACharacterSplitAcrossTwoWritesArrivesAsOneCharacter) {
  const std::string out = run_sh("u", "printf '\\303'; sleep 0.2; printf '\\251'");
  EXPECT_EQ(out, "\xC3\xA9");
  for (const auto& [e, p] : events_.log()) EXPECT_EQ(p.dump().find("\\ufffd"), std::string::npos) << e;
}

TEST_F(ShellSessionPty, ReportsTheExitCodeAfterAllTheOutput) {
  struct Case {
    const char* script;
    long long code;
  };
  const std::vector<Case> cases = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", 1}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "exit" + std::to_string(i);
    ASSERT_TRUE(spawn(id, "/bin/sh", {"-c", cases[i].script}).ok());
    EXPECT_EQ(events_.wait_exit(id), cases[i].code) << cases[i].script;
  }

  // Much more output than one read: every line comes, in order, before the exit event.
  ASSERT_TRUE(spawn("big", "/bin/sh", {"-c", "seq 1 60000; exit 4"}).ok());
  ASSERT_EQ(events_.wait_exit("big"), 4);
  std::string want;
  for (int i = 1; i <= 60000; ++i) want += std::to_string(i) + "\n";
  std::string got;
  bool exited = false;
  for (const auto& [e, p] : events_.log()) {
    if (e == "shell-exit:big") exited = true;
    if (e == "shell-data:big") {
      EXPECT_FALSE(exited) << "output after the exit event";
      got += p.get<std::string>();
    }
  }
  EXPECT_TRUE(lines(got) == want) << "the output differs from the program's (" << got.size() << " bytes)";
}

TEST_F(ShellSessionPty, AnswersShellNotFoundForUnknownAndClosedIds) {
  EXPECT_EQ(shell_write(registry_, "never", "x").error().message, "shell not found");
  EXPECT_EQ(shell_resize(registry_, "never", 80, 24).error().message, "shell not found");
  EXPECT_TRUE(shell_close(registry_, "never").ok());

  ASSERT_TRUE(spawn("c", "/bin/sh", {}).ok());
  EXPECT_TRUE(shell_write(registry_, "c", "").ok());
  EXPECT_EQ(*shell_close(registry_, "c"), nlohmann::json(nullptr));
  EXPECT_EQ(shell_write(registry_, "c", "x").error().message, "shell not found");
  EXPECT_EQ(shell_resize(registry_, "c", 80, 24).error().message, "shell not found");
  EXPECT_EQ(*shell_close(registry_, "c"), nlohmann::json(nullptr));
  // The interactive shell ends on the end of its input and still reports its exit.
  EXPECT_GE(events_.wait_exit("c"), 0);
}

TEST_F(ShellSessionPty, StartsInHomeUnlessTheFolderExists) {
  fs::create_directories(root_ / "work");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> cwd;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"existing folder", (root_ / "work").string(), root_ / "work"},
      {"missing folder", (root_ / "nope").string(), home_},
      {"no folder", std::nullopt, home_},
      {"a file", (root_ / "file").string(), home_},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines(run_sh("cwd" + std::to_string(i), "pwd", cases[i].cwd)), cases[i].want.string() + "\n")
        << cases[i].name;
  }
}

TEST_F(ShellSessionPty, CreatesAMissingHomeFolder) {
  fs::remove_all(home_);
  EXPECT_EQ(lines(run_sh("h", "pwd")), home_.string() + "\n");
}

TEST_F(ShellSessionPty, PassesArgumentsUnsplitAndNeverThroughAShell) {
  auto r = spawn("args2", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "zero", "a b", "*", "$HOME", ""});
  ASSERT_TRUE(r.ok());
  events_.wait_exit("args2");
  EXPECT_EQ(events_.output("args2"), "a b|*|$HOME||");
}

TEST_F(ShellSessionPty, RefusesAProgramFoundNowhereAndRegistersNothing) {
  for (const std::string cmd : {"lumox-no-such-program", "/no/such/program", "./also-missing"}) {
    auto r = spawn("missing", cmd, {});
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_NE(r.error().message.find(cmd), std::string::npos) << r.error().message;
    EXPECT_EQ(shell_write(registry_, "missing", "x").error().message, "shell not found");
  }
  EXPECT_TRUE(events_.log().empty());
}

TEST_F(ShellSessionPty, LooksUpBareNamesAlongPathOnly) {
  fs::create_directories(root_ / "cwd");
  const fs::path local = root_ / "cwd" / "here";
  std::ofstream(local) << "#!/bin/sh\necho wrong\n";
  fs::permissions(local, fs::perms::owner_all);
  lumox::test::ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_FALSE(spawn("p1", "here", {}, (root_ / "cwd").string()).ok());
  EXPECT_EQ(lines(run_sh("p2", "echo ok")), "ok\n");
  auto r = spawn("p3", "env", {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  events_.wait_exit("p3");
}

TEST_F(ShellSessionPty, GivesTheChildTermAndAnExtendedPathOnlyWhenPathIsSet) {
  lumox::test::ScopedEnv term("TERM", "dumb");
  {
    lumox::test::ScopedEnv path("PATH", "/usr/bin");
    const std::string env = lines(run_sh("e1", "/usr/bin/env"));
    EXPECT_NE(env.find("\nPATH=/usr/bin:/usr/local/bin:/opt/homebrew/bin:/Users/Shared/homebrew/bin\n"),
              std::string::npos)
        << env;
    EXPECT_NE(env.find("TERM=xterm-256color\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=" + home_.string() + "\n"), std::string::npos) << env;
  }
  lumox::test::ScopedEnv no_path("PATH", std::nullopt);
  ASSERT_TRUE(spawn("e2", "/usr/bin/env", {}).ok());
  events_.wait_exit("e2");
  const std::string env = "\n" + lines(events_.output("e2"));
  EXPECT_EQ(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("\nTERM=xterm-256color\n"), std::string::npos) << env;
}

TEST_F(ShellSessionPty, ResizesTheTerminal) {
  ASSERT_TRUE(spawn("r", "/bin/sh", {"-c", "read line; stty size"}, std::nullopt, 80, 24).ok());
  ASSERT_TRUE(shell_resize(registry_, "r", 100, 40).ok());
  ASSERT_TRUE(shell_write(registry_, "r", "\n").ok());
  ASSERT_GE(events_.wait_exit("r"), 0);
  EXPECT_NE(events_.output("r").find("40 100"), std::string::npos) << events_.output("r");
}

// The processor time this process has used so far, in seconds.
double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// After a stream of output the reader watches the terminal for a moment before it sleeps: once the
// program has gone quiet it must sleep all the same, and still hear what the program says next.
// Bursts of a few sizes, so that some burst ends on a read large enough to be watched after (the
// terminal hands its output over in reads of up to 4095 bytes here).
TEST_F(ShellSessionPty, AReaderWhoseOutputStoppedStreamingSleepsAndHearsWhatComesNext) {
  const std::vector<std::size_t> bursts = {16380, 20000, 30000};
  std::string script = "stty -echo; for n in";
  for (auto n : bursts) script += " " + std::to_string(n);
  script += "; do head -c $n /dev/zero | tr '\\000' x; read line; done; echo done";
  ASSERT_TRUE(spawn("q", "/bin/sh", {"-c", script}).ok());
  std::size_t total = 0;
  for (auto n : bursts) {
    total += n;
    ASSERT_TRUE(events_.wait_output("q", std::string(total, 'x')));
    const double before = processor_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LT(processor_seconds() - before, 0.075) << "the reader kept a processor busy after a burst of " << n;
    ASSERT_TRUE(shell_write(registry_, "q", "\n").ok());
  }
  EXPECT_EQ(events_.wait_exit("q"), 0);
  EXPECT_NE(events_.output("q").find("done"), std::string::npos);
}

TEST_F(ShellSessionPty, WritesInputToTheProgram) {
  ASSERT_TRUE(spawn("w", "/bin/sh", {"-c", "stty -echo; read line; echo \"got:$line\""}).ok());
  ASSERT_TRUE(shell_write(registry_, "w", "h\xC3\xA9llo\n").ok());
  EXPECT_EQ(events_.wait_exit("w"), 0);
  EXPECT_NE(events_.output("w").find("got:h\xC3\xA9llo"), std::string::npos) << events_.output("w");
}

TEST_F(ShellSessionPty, StartsTheChildCleanWithOnlyItsTerminalAndNoIgnoredOrBlockedSignals) {
  // Give the desktop side everything a careless spawn would pass on: a descriptor without
  // close-on-exec, an ignored SIGPIPE and a blocked SIGUSR1.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The shell lists its own descriptors; grep reads its own signal state (a shell would clear its
  // mask itself and hide the fault).
  const std::string fds =
      lines(run_sh("clean-fds", "ls /proc/$$/fd | tr '\\n' ' '; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo tty"));
  ASSERT_TRUE(spawn("clean-sig", "/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}).ok());
  events_.wait_exit("clean-sig");
  const std::string out = fds + lines(events_.output("clean-sig"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);

  EXPECT_NE(out.find("0 1 2 tty\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
}

TEST_F(ShellSessionPty, MakesTheChildASessionLeaderOnItsTerminal) {
  const std::string out = lines(run_sh("lead", "ps -o sid= -o tty= -p $$; echo \"pid $$\"; tty"));
  // The session id is the shell's own pid, and the controlling terminal is the one on stdin.
  std::istringstream in(out);
  std::string sid, tty, pid_word, pid, tty_path;
  in >> sid >> tty >> pid_word >> pid >> tty_path;
  EXPECT_EQ(sid, pid) << out;
  EXPECT_EQ("/dev/" + tty, tty_path) << out;
}

TEST_F(ShellSessionPty, BoundsAWriteToAProgramThatDoesNotRead) {
  // The window for taking nothing at all is shortened from 10 s.
  lumox::test::ScopedEnv stall("LUMOX_TEST_WRITE_STALL_MS", "300");
  ASSERT_TRUE(spawn("stuck", "/bin/sh", {"-c", "stty raw -echo; echo ready; exec sleep 1000"}).ok());
  ASSERT_TRUE(events_.wait_output("stuck", "ready"));
  constexpr std::size_t kPaste = 4 << 20;
  auto r = shell_write(registry_, "stuck", std::string(kPaste, 'x'));
  ASSERT_FALSE(r.ok());
  // It says so, and how much of the paste the terminal never took.
  const std::string prefix = "the program is not reading its terminal input (";
  const std::string& message = r.error().message;
  ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(" bytes not written)")) << message;
  const auto left = std::stoull(message.substr(prefix.size()));
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, kPaste);
  // Still registered, and still answering.
  EXPECT_TRUE(shell_resize(registry_, "stuck", 90, 30).ok());
  // Closing hangs the program up even though it ignores its input.
  ASSERT_TRUE(shell_close(registry_, "stuck").ok());
  EXPECT_EQ(events_.wait_exit("stuck"), 1);
}

// A program that reads, however slowly, is never cut off: a write to it goes on for as long as the
// program takes some of it within every stall window (shortened here to 300 ms), and ends only when
// the session closes, saying how much was left.
TEST_F(ShellSessionPty, AWriteToAProgramThatReadsATrickleGoesOnUntilTheSessionCloses) {
  lumox::test::ScopedEnv stall("LUMOX_TEST_WRITE_STALL_MS", "300");
  // About 40 KiB a second (the terminal passes on what a program reads in pieces of its own buffer,
  // so a reader of a few bytes at a time is not seen to read at all); "read" marks every 40 KiB.
  ASSERT_TRUE(spawn("slow", "/bin/sh",
                    {"-c",
                     "stty raw -echo; echo ready; "
                     "while :; do dd bs=4096 count=1 >/dev/null 2>&1; i=$((i+1)); "
                     "[ $((i % 10)) = 0 ] && echo read; sleep 0.1; done"})
                  .ok());
  ASSERT_TRUE(events_.wait_output("slow", "ready"));
  std::promise<lumox::Result<nlohmann::ordered_json>> written;
  auto outcome = written.get_future();
  shell_write(registry_, "slow", std::string(4 << 20, 'x'),
              [&written](lumox::Result<nlohmann::ordered_json> r) { written.set_value(std::move(r)); });
  // The terminal takes what it can at once; then the program reads 120 KiB of the rest, which
  // takes it ten stall windows.
  auto count_reads = [&] {
    const std::string out = events_.output("slow");
    std::size_t n = 0;
    for (auto at = out.find("read"); at != std::string::npos; at = out.find("read", at + 1)) ++n;
    return n;
  };
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  while (count_reads() < 3 && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(count_reads(), 3u);
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the write was cut off";
  ASSERT_TRUE(shell_close(registry_, "slow").ok());
  auto r = outcome.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("the terminal was closed (")) << r.error().message;
  EXPECT_GE(events_.wait_exit("slow"), 0);
}

TEST_F(ShellSessionPty, AReusedIdKeepsTheNewSession) {
  // The first session ends as soon as it is replaced (its input reaches end of file).
  ASSERT_TRUE(spawn("same", "/bin/sh", {"-c", "read line; exit 7"}).ok());
  ASSERT_TRUE(spawn("same", "/bin/sh", {"-c", "stty -echo; read line; echo \"second:$line\"; exit 8"}).ok());
  EXPECT_EQ(events_.wait_exit("same"), 7);
  // The old reader has had its say; the new session must still take input.
  ASSERT_TRUE(shell_write(registry_, "same", "hi\n").ok());
  ASSERT_TRUE(events_.wait_output("same", "second:hi"));
}

// An output that keeps what it is given and reports it delivered only when the test says so, like a
// page that has fallen behind.
class HeldOutput {
 public:
  lumox::terminal::OutputOpener opener() {
    return [this](const std::string&, std::shared_ptr<lumox::terminal::Backlog> backlog) {
      std::lock_guard lock(mutex_);
      backlog_ = backlog;
      return std::unique_ptr<lumox::terminal::SessionOutput>(std::make_unique<Sink>(*this));
    };
  }

  // Reports everything so far delivered, and from now on every piece as it comes.
  void catch_up() {
    std::lock_guard lock(mutex_);
    keeping_up_ = true;
    backlog_->delivered(held_);
    held_ = 0;
  }

  // Waits until the reader is held back by the backlog.
  bool wait_holding() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (backlog_ && backlog_->holding()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool wait_exit() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return exited_; });
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  class Sink final : public lumox::terminal::SessionOutput {
   public:
    explicit Sink(HeldOutput& owner) : owner_(owner) {}
    void text(std::string piece) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.text_ += piece;
      if (owner_.keeping_up_) owner_.backlog_->delivered(piece.size());
      else owner_.held_ += piece.size();
    }
    void exit(std::uint32_t) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.exited_ = true;
      owner_.changed_.notify_all();
    }

   private:
    HeldOutput& owner_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<lumox::terminal::Backlog> backlog_;
  std::string text_;
  std::size_t held_ = 0;
  bool keeping_up_ = false;
  bool exited_ = false;
};

std::string numbered_lines(int count) {
  std::string want;
  for (int i = 1; i <= count; ++i) want += std::to_string(i) + "\n";
  return want;
}

TEST_F(ShellSessionPty, StopsReadingWhileThePageIsBehindAndLosesNothingWhenItCatchesUp) {
  HeldOutput page;
  const std::string want = numbered_lines(1500000);  // about 10 MB, more than the backlog may hold
  ASSERT_TRUE(shell_spawn(registry_, system_pty(), page.opener(),
                          SpawnRequest{"flow", "/bin/sh", {"-c", "stty -opost; seq 1 1500000"}, std::nullopt, 80, 24})
                  .ok());
  ASSERT_TRUE(page.wait_holding());
  EXPECT_LT(page.text().size(), want.size()) << "the reader went on while the page was behind";
  page.catch_up();
  ASSERT_TRUE(page.wait_exit());
  EXPECT_TRUE(page.text() == want) << "output lost or reordered (" << page.text().size() << " of " << want.size()
                                   << " bytes)";
}

TEST_F(ShellSessionPty, ASessionClosedWhileThePageIsBehindStillEnds) {
  HeldOutput page;
  const std::string want = numbered_lines(1500000);
  ASSERT_TRUE(
      shell_spawn(
          registry_, system_pty(), page.opener(),
          SpawnRequest{
              "paused", "/bin/sh", {"-c", "stty -opost -echo; seq 1 1500000; exec sleep 1000"}, std::nullopt, 80, 24})
          .ok());
  ASSERT_TRUE(page.wait_holding());
  ASSERT_TRUE(shell_close(registry_, "paused").ok());
  // Nothing is ever reported delivered, yet the session reads on to its end and reports its exit.
  ASSERT_TRUE(page.wait_exit());
  const std::string got = page.text();
  EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "the output that came is not the program's";
}

TEST_F(ShellSessionPty, AWriteThatWaitsHoldsUpNoOtherSession) {
  ASSERT_TRUE(spawn("stuck", "/bin/sh", {"-c", "stty raw -echo; echo ready; exec sleep 1000"}).ok());
  ASSERT_TRUE(spawn("other", "/bin/sh", {"-c", "stty -echo; read line; echo \"got:$line\"; stty size; exit 5"}).ok());
  ASSERT_TRUE(events_.wait_output("stuck", "ready"));

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<lumox::Result<nlohmann::ordered_json>> stuck_outcome;
  shell_write(registry_, "stuck", std::string(4 << 20, 'x'), [&](lumox::Result<nlohmann::ordered_json> r) {
    std::lock_guard lock(mutex);
    stuck_outcome = std::move(r);
    changed.notify_all();
  });
  // The stuck write waits for its terminal (at least a second) on a thread of its own session; the
  // other session is resized and written to meanwhile.
  EXPECT_TRUE(shell_resize(registry_, "other", 100, 40).ok());
  EXPECT_TRUE(shell_write(registry_, "other", "hi\n").ok());
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(stuck_outcome.has_value()) << "the stuck write ended before the other session was served";
  }
  EXPECT_EQ(events_.wait_exit("other"), 5);
  EXPECT_NE(events_.output("other").find("got:hi"), std::string::npos) << events_.output("other");
  EXPECT_NE(events_.output("other").find("40 100"), std::string::npos) << events_.output("other");

  // Closing the stuck session ends its write with an error, and the session's exit still comes.
  ASSERT_TRUE(shell_close(registry_, "stuck").ok());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return stuck_outcome.has_value(); }));
    EXPECT_FALSE(stuck_outcome->ok());
  }
  EXPECT_EQ(events_.wait_exit("stuck"), 1);
}

TEST_F(ShellSessionPty, WritesReachTheProgramInTheirOrderWhetherTheyWaitOrNot) {
  // The first write is larger than the terminal takes at once, so it waits on the session's thread;
  // the small ones after it must not overtake it.
  const fs::path out = root_ / "input.txt";
  std::string sent(1 << 20, 'a');
  for (int i = 0; i < 200; ++i) sent += "<" + std::to_string(i) + ">";
  ASSERT_TRUE(
      spawn("order", "/bin/sh",
            {"-c", "stty raw -echo; echo ready; head -c " + std::to_string(sent.size()) + " > '" + out.string() + "'"})
          .ok());
  // Input that arrives before the terminal is raw would be edited as lines.
  ASSERT_TRUE(events_.wait_output("order", "ready"));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> outcomes;
  auto record = [&](lumox::Result<nlohmann::ordered_json> r) {
    std::lock_guard lock(mutex);
    outcomes.push_back(r.ok());
    changed.notify_all();
  };
  shell_write(registry_, "order", sent.substr(0, 1 << 20), record);
  for (int i = 0; i < 200; ++i) shell_write(registry_, "order", "<" + std::to_string(i) + ">", record);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return outcomes.size() == 201; }));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), true), 201);
  }
  EXPECT_EQ(events_.wait_exit("order"), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(got == sent) << "the program read " << got.size() << " of " << sent.size() << " bytes, or out of order";
}

}  // namespace
