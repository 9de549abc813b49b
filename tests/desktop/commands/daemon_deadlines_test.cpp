// Daemon commands against a daemon that hangs: the calls that only read give up once their reply
// is late, every call gives up when no connection can be made, and writes wait for as long as the
// daemon takes. None of them holds a worker of the pool meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/commands/daemon_client.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/platform/worker_pool.hpp"
#include "support/resource_counts.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_listener.hpp"

// The test executable is compiled in batches: this file's helpers keep a namespace of their own.
namespace daemon_deadline_calls {

using lumox::test::descriptors;
using lumox::test::settles_to;
using lumox::test::threads;
using namespace lumox::commands;
using lumox::test::SilentListener;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);

struct Call {
  std::string name;
  json args;
  bool reads;  // only reads: it has a reply deadline
};

// Every daemon command, with arguments that pass their checks.
const std::vector<Call> kCalls = {
    {"daemon_version", json::object(), true},
    {"detect_tools", json::object(), true},
    {"detect_tool", {{"binary", "git"}}, true},
    {"list_models", {{"workspace", "w"}}, true},
    {"list_projects", {{"workspace", "w"}}, true},
    {"open_project_folder", {{"workspace", "w"}, {"id", "p"}}, true},
    {"list_skills", {{"workspace", "w"}}, true},
    {"list_chats", {{"workspace", "w"}}, true},
    {"get_chat", {{"workspace", "w"}, {"id", "c"}}, true},
    {"get_secrets", {{"workspace", "w"}}, true},
    {"create_project", {{"workspace", "w"}, {"name", "n"}}, false},
    {"update_project", {{"workspace", "w"}, {"id", "p"}, {"patch", {{"name", "m"}}}}, false},
    {"delete_project", {{"workspace", "w"}, {"id", "p"}}, false},
    {"install_skill", {{"workspace", "w"}, {"source", "s"}}, false},
    {"uninstall_skill", {{"workspace", "w"}, {"id", "s"}}, false},
    {"create_chat", {{"workspace", "w"}, {"model", "m"}}, false},
    {"send_message", {{"workspace", "w"}, {"id", "c"}, {"content", "hi"}}, false},
    {"update_chat", {{"workspace", "w"}, {"id", "c"}, {"model", "m"}, {"title", nullptr}}, false},
    {"delete_chat", {{"workspace", "w"}, {"id", "c"}}, false},
    {"set_secret", {{"workspace", "w"}, {"provider", "openai"}, {"key", "k"}}, false},
};

struct Answered {
  std::string text;  // the error text, or "ok"
  Clock::duration after{};
};

class Answers {
 public:
  Answer answer(const std::string& name) {
    const auto start = Clock::now();
    return [this, name, start](lumox::Result<ordered_json> r) {
      std::lock_guard lock(mutex_);
      got_[name] = Answered{r.ok() ? "ok" : r.error().message, Clock::now() - start};
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return got_.size() >= n; });
  }
  std::map<std::string, Answered> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answered> got_;
};

class DaemonDeadlines : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef LUMOX_TEST_SEAMS
    GTEST_SKIP() << "needs a build with test seams";
#endif
    lumox::desktop::platform::workers().set_idle_timeout(std::chrono::milliseconds(50));
    // The baseline is taken once the pool's workers of earlier tests have retired.
    const auto until = Clock::now() + kPatience;
    while (lumox::desktop::platform::workers().threads() > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads_before_ = threads();
    fds_before_ = descriptors();
  }
  void TearDown() override {
    lumox::desktop::platform::workers().set_idle_timeout(lumox::desktop::platform::WorkerPool::kDefaultIdleTimeout);
  }

  void dispatch_all(Answers& answers) {
    for (const auto& c : kCalls)
      ASSERT_TRUE(dispatch_command(services_, c.name, c.args, answers.answer(c.name))) << c.name;
  }

  // The threads and descriptors of the calls are gone once they are answered.
  void expect_all_released() {
    EXPECT_LE(settles_to(threads_before_, threads), threads_before_);
    EXPECT_LE(settles_to(fds_before_, descriptors), fds_before_);
  }

  lumox::test::ScopedEnv connect_{"LUMOX_TEST_DAEMON_CONNECT_MS", "400"};
  lumox::test::ScopedEnv reply_{"LUMOX_TEST_DAEMON_REPLY_MS", "800"};
  lumox::terminal::ShellRegistry shells_;
  CommandServices services_{shells_, nullptr,
                            [](std::function<void()> t) { lumox::desktop::platform::workers().post(std::move(t)); }};
  std::size_t threads_before_ = 0;
  std::size_t fds_before_ = 0;
};

std::string send_error(int port) {
  return "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/";
}

// A daemon that takes the connection and never answers: each read gives the send error once its
// reply deadline has passed, while the writes still wait (a skill's clone may take minutes) and
// hold no worker meanwhile; they end when the daemon hangs up.
TEST_F(DaemonDeadlines, AReadGivesUpAfterItsReplyDeadlineAndAWriteWaitsForTheDaemon) {
  {
    SilentListener daemon(SilentListener::Mode::AcceptsAndSaysNothing);
    lumox::test::ScopedEnv url("LUMOXD_URL", "http://127.0.0.1:" + std::to_string(daemon.port()));
    Answers answers;
    dispatch_all(answers);
    std::size_t reads = 0;
    for (const auto& c : kCalls) reads += c.reads;
    ASSERT_TRUE(answers.wait_for(reads));
    // Every call reached the daemon, and the pool is free: a task posted now runs at once.
    std::promise<void> ran;
    lumox::desktop::platform::workers().post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);

    auto got = answers.got();
    EXPECT_EQ(got.size(), reads) << "a write gave up while the daemon still held it";
    for (const auto& c : kCalls) {
      if (!c.reads) continue;
      ASSERT_TRUE(got.count(c.name)) << c.name;
      EXPECT_EQ(got[c.name].text.rfind(send_error(daemon.port()), 0), 0U) << c.name << ": " << got[c.name].text;
      EXPECT_GE(got[c.name].after, std::chrono::milliseconds(800)) << c.name;
    }
    const auto until = Clock::now() + kPatience;
    while (daemon.accepted() < kCalls.size() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(daemon.accepted(), kCalls.size());

    daemon.hang_up();
    ASSERT_TRUE(answers.wait_for(kCalls.size()));
    got = answers.got();
    for (const auto& c : kCalls) {
      if (c.reads) continue;
      EXPECT_EQ(got[c.name].text.rfind(send_error(daemon.port()), 0), 0U) << c.name << ": " << got[c.name].text;
    }
  }
  expect_all_released();
}

// A daemon whose connection is never made: every call, writes too, gives the send error once the
// connect deadline has passed.
TEST_F(DaemonDeadlines, EveryCallGivesUpWhenNoConnectionIsMadeInTime) {
  {
    SilentListener daemon(SilentListener::Mode::NeverAccepts);
    lumox::test::ScopedEnv url("LUMOXD_URL", "http://127.0.0.1:" + std::to_string(daemon.port()));
    // No reply deadline could end a call before the connect deadline here.
    lumox::test::ScopedEnv reply("LUMOX_TEST_DAEMON_REPLY_MS", "60000");
    Answers answers;
    dispatch_all(answers);
    ASSERT_TRUE(answers.wait_for(kCalls.size()));
    auto got = answers.got();
    for (const auto& c : kCalls) {
      EXPECT_EQ(got[c.name].text.rfind(send_error(daemon.port()), 0), 0U) << c.name << ": " << got[c.name].text;
      EXPECT_GE(got[c.name].after, std::chrono::milliseconds(400)) << c.name;
    }
  }
  expect_all_released();
}

TEST(DaemonDeadlineValues, AreFiveSecondsToConnectAndThirtyForAReply) {
  lumox::test::ScopedEnv connect("LUMOX_TEST_DAEMON_CONNECT_MS", std::nullopt);
  lumox::test::ScopedEnv reply("LUMOX_TEST_DAEMON_REPLY_MS", std::nullopt);
  const auto d = daemon_deadlines();
  EXPECT_EQ(d.connect, std::chrono::seconds(5));
  EXPECT_EQ(d.reply, std::chrono::seconds(30));
}

}  // namespace daemon_deadline_calls
