// The terminal commands through the dispatcher, on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/commands/dispatcher.hpp"

namespace {

using namespace lumox::commands;
using nlohmann::json;
using nlohmann::ordered_json;

// The shell prints its size only after the final write releases `read`, so finding "24 80" in the
// output shows that none of the five refused resizes changed the 80x24 terminal that spawn
// created.
TEST(DispatcherPty, ARefusedSizeLeavesTheTerminalAsItWas) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  bool exited = false;
  lumox::terminal::ShellRegistry shells;
  // The emitter collects output and the exit flag for id "t" under the mutex and wakes the waiter.
  // The task runner calls each task at once, so every command answers before `dispatch_command`
  // returns.
  CommandServices services{shells,
                           [&](const std::string& event, const json& payload) {
                             std::lock_guard lock(mutex);
                             if (event == "shell-data:t") output += payload.get<std::string>();
                             if (event == "shell-exit:t") exited = true;
                             changed.notify_all();
                           },
                           [](std::function<void()> task) { task(); }};
  std::vector<std::string> errors;
  auto run = [&](const std::string& name, const json& args) {
    EXPECT_TRUE(dispatch_command(services, name, args, [&](lumox::Result<ordered_json> r) {
      errors.push_back(r.ok() ? std::string() : r.error().message);
    }));
  };

  run("shell_spawn", {{"id", "t"},
                      {"cmd", "/bin/sh"},
                      {"args", {"-c", "read line; stty size"}},
                      {"cwd", nullptr},
                      {"cols", 80},
                      {"rows", 24}});
  // 65536 is above u16, -1 is negative, 80.0 and 8e1 parse as floating-point numbers, and "80" is
  // a string. Each must be refused as `cols`, even where its value equals 80.
  for (const json& cols : {json(65536), json(-1), json(80.0), json::parse("8e1"), json("80")})
    run("shell_resize", {{"id", "t"}, {"cols", cols}, {"rows", 40}});
  run("shell_write", {{"id", "t"}, {"data", "\n"}});

  // Seven answers arrive in call order: the spawn, five resizes and the write. An empty string
  // stands for success.
  ASSERT_EQ(errors.size(), 7U);
  EXPECT_EQ(errors[0], "");
  for (std::size_t i = 1; i <= 5; ++i)
    EXPECT_EQ(errors[i].rfind("invalid args `cols` for command `shell_resize`: ", 0), 0U) << errors[i];
  EXPECT_EQ(errors[6], "");
  std::unique_lock lock(mutex);
  // The predicate covers both an exit that was flagged before the wait began and spurious wakeups.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return exited; }));
  EXPECT_NE(output.find("24 80"), std::string::npos) << output;
}

}  // namespace
