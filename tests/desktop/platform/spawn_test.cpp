#include "lib/platform/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/platform/child.hpp"
#include "support/resource_counts.hpp"

namespace lumox::desktop::platform {
namespace {

// Every process the desktop starts begins with no signal ignored or blocked, whatever the desktop
// itself ignores (SIGPIPE) or blocks; glibc's own signals included, which posix_spawn would
// otherwise hand on ignored.
TEST(Spawn, AChildStartsWithNoSignalIgnoredOrBlocked) {
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto spawned = Child::spawn("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;

  std::string out;
  std::optional<int> code;
  while (auto e = spawned->events->next()) {
    if (e->kind == ChildEvent::Kind::Stdout) out += e->data;
    if (e->kind == ChildEvent::Kind::Terminated) code = e->code;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

std::string stdout_of(Child::Spawned& spawned) {
  std::string out;
  while (auto e = spawned.events->next())
    if (e->kind == ChildEvent::Kind::Stdout) out += e->data;
  return out;
}

// The companion daemon is started so that it ends with the desktop: it holds only its three
// streams, and gets SIGTERM once the thread that started it is gone, as when the desktop is killed.
TEST(Spawn, TheCompanionHoldsOnlyItsStreamsAndEndsWithTheThreadThatStartedIt) {
  auto listing = Child::spawn("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  EXPECT_EQ(stdout_of(*listing), "0\n1\n2\n");

  pid_t pid = -1;
  int rc = -1;
  std::thread starter([&] {
    SpawnSetup setup;
    setup.search_path = false;
    setup.parent_death_signal = SIGTERM;
    rc = spawn_clean({"/bin/sleep", "1000"}, setup, pid);
  });
  starter.join();
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  auto missing = Child::spawn("/nonexistent/lumoxd", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
}

// A child that reads its standard input to the end ends once its handle is gone, and the pipes of
// all three streams are closed by then. The child gives up by itself after 20 s, with another
// status, should its input stay open.
TEST(Spawn, DroppingAChildsHandleClosesItsInputAndEveryPipeIsClosedOnceItEnds) {
  const std::size_t before = lumox::test::descriptors();
  auto spawned = Child::spawn("/usr/bin/timeout", {"20", "/bin/cat"});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  spawned->child.reset();
  std::optional<int> code;
  while (auto e = spawned->events->next())
    if (e->kind == ChildEvent::Kind::Terminated) code = e->code;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lumox::test::descriptors(), before);
}

TEST(Spawn, AProgramThatCannotStartGivesTheSystemsReason) {
  auto started = spawn_detached({"/nonexistent/lumox-no-such-program"});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("No such file or directory"), std::string::npos) << started.error().message;
  EXPECT_FALSE(spawn_detached({}).ok());
  EXPECT_FALSE(spawn_detached({std::string("xdg-open\0x", 10)}).ok());
}

}  // namespace
}  // namespace lumox::desktop::platform
