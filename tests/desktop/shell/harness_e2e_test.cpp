// The window harness itself: a window that cannot start fails the test with the driver's reason
// and leaves nothing of its own running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/desktop_harness.hpp"
#include "support/resource_counts.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;

// WebKitWebDriver cannot run a wrapper that is not executable, so the new session is refused. The
// driver started for it must end with the failure: one left running held the test's output open,
// and a failed start then hung the whole run until ctest's time-out instead of failing it.
TEST(DesktopHarness, AWindowThatCannotStartFailsWithItsReasonAndLeavesNoDriverRunning) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  namespace fs = std::filesystem;
  fs::permissions(box.wrapper(), fs::perms::owner_read | fs::perms::owner_write);
  try {
    WebDriverSession s(box);
    ADD_FAILURE() << "a window started through a wrapper that cannot run";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("session not created"), std::string::npos) << e.what();
  }
  EXPECT_EQ(lumox::test::child_named(::getpid(), "WebKitWebDriver"), std::nullopt)
      << "the driver of the window that failed to start is still running";
}

}  // namespace
