#include "main/process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace {

using lumox::process::Command;
using lumox::process::Finished;
using lumox::process::Output;
using lumox::process::run;

Command shell(std::string script) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(script)};
  c.out = Output::capture;
  c.err = Output::capture;
  return c;
}

TEST(RunChild, CapturesBothStreamsApartAndReportsHowTheChildEnded) {
  auto done = run(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->out, "out");
  EXPECT_EQ(done->err, "err");
  EXPECT_EQ(done->how, Finished::How::exited);
  EXPECT_EQ(done->code, 3);

  auto killed = run(shell("kill -9 $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->how, Finished::How::signalled);
  EXPECT_EQ(killed->code, 9);
}

TEST(RunChild, AProgramThatCannotStartFailsWithTheSystemText) {
  Command c;
  c.argv = {"lumox-no-such-program-anywhere"};
  auto done = run(c);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "No such file or directory (os error 2)");
}

TEST(RunChild, GivesTheChildEmptyInputNoExtraDescriptorsAndTheAddedVariables) {
  // A descriptor opened without CLOEXEC, as another thread might, must not reach the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  Command c =
      shell("cat; for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done; printf '[%s]' \"$LUMOX_TEST_VALUE\"");
  c.env = {{"LUMOX_TEST_VALUE", "v=1"}};
  auto done = run(c);
  ::close(leaked);
  ASSERT_TRUE(done.ok());
  // The listing itself may show the shell's own descriptor for the folder it reads.
  EXPECT_EQ(done->out.find("57 "), std::string::npos) << done->out;
  EXPECT_EQ(done->out.rfind("0 1 2 ", 0), 0u) << done->out;
  EXPECT_NE(done->out.find("[v=1]"), std::string::npos) << done->out;
}

TEST(RunChild, ATimeLimitKillsTheWholeProcessGroup) {
  // The background sleeper keeps the output pipe open; only killing the group ends the run.
  Command c = shell("/bin/sleep 600 & printf started; exec /bin/sleep 600");
  c.time_limit = std::chrono::milliseconds(300);
  auto done = run(c);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->how, Finished::How::timed_out);
  EXPECT_EQ(done->out, "started");
}

}  // namespace
