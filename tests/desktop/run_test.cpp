/*
 * Checks two start-up paths that end the process on failure. `build_context_on_thread` runs the
 * given builder on a separate thread with an 8 MiB stack and returns the context it builds. When
 * the builder throws, the process exits with code 101 after one line naming the failure. `run`
 * also exits with 101 and one line when a process-wide logger is already installed.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "lib/log/log.hpp"

using lumox::desktop::context::ApplicationContext;
namespace startup = lumox::desktop::startup;

// The builder reads its own thread's stack size and identity, so the check covers the thread it
// actually ran on. 8 × 1024 × 1024 = 8388608 bytes.
TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
  auto ctx = startup::build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    ApplicationContext c;
    c.product_name = "built";
    return c;
  });
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(ctx.product_name, "built");
}

TEST(ContextThreadDeathTest, ABuilderThatFailsEndsStartUpWith101AndOneLine) {
  // In the "threadsafe" style, googletest re-runs the test binary for the child process instead of
  // only forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors and the trailing \n require stderr to hold exactly that one line.
  EXPECT_EXIT(startup::build_context_on_thread([]() -> ApplicationContext { throw std::runtime_error("bad text"); }),
              testing::ExitedWithCode(101),
              "^the generated application context failed during its creation: bad text\n$");
}

namespace {
// The logger is installed first and its result is dropped, so `run` finds a logger already in
// place when it tries to install its own.
[[noreturn]] void run_with_a_logger_already_installed() {
  (void)lumox::desktop::log::install(lumox::desktop::log::Filter::info(), false);
  // `argv` is built the way main receives it: a writable program name, with a null pointer at the
  // end.
  char name[] = "lumox-desktop";
  char* argv[] = {name, nullptr};
  lumox::desktop::run(1, argv);
}
}  // namespace

TEST(RunDeathTest, StopsBeforeAnyWindowWhenAProcessWideLoggerExists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_a_logger_already_installed(), testing::ExitedWithCode(101),
              "^Unable to install global subscriber: .+\n$");
}
