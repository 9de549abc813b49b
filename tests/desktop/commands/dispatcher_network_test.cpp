// Network commands through the dispatcher against a loopback daemon stand-in that holds its replies.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/commands/dispatcher.hpp"
#include "lib/platform/worker_pool.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace lumox::commands;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kPatience = std::chrono::seconds(30);

// Collects answers under a lock, since they can arrive from a pool worker; wait_for gives up after
// kPatience and returns false.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<lumox::Result<ordered_json>> got;

  Answer answer() {
    return [this](lumox::Result<ordered_json> r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return got.size() >= n; });
  }
};

// A version reply framed by length; tests attach a gate to its single body chunk to hold it back.
lumox::test::FakeReply version_reply() {
  auto r =
      lumox::test::FakeReply::with_body(200, "application/json", {R"({"name":"lumoxd","version":"1.2.3","core":"c"})"});
  r.framing = lumox::test::FakeReply::Framing::Length;
  return r;
}

TEST(DispatcherNetwork, ASlowNetworkCommandNeverHoldsUpTheDeliveringThread) {
  auto gate = std::make_shared<lumox::test::Gate>();
  lumox::test::FakeHttpServer daemon([&](const lumox::test::RecordedRequest&) {
    auto r = version_reply();
    // The body stays unsent until the gate opens, so the command stays pending.
    r.body.front().wait_for = gate;
    return r;
  });
  lumox::test::ScopedEnv url("LUMOXD_URL", daemon.base_url());
  lumox::terminal::ShellRegistry shells;
  CommandServices services{shells, nullptr,
                           [](std::function<void()> t) { lumox::desktop::platform::workers().post(std::move(t)); }};

  Answers slow;
  ASSERT_TRUE(dispatch_command(services, "daemon_version", json::object(), slow.answer()));
  // Once the request has arrived but its reply is held, no answer may have come: dispatch_command
  // returned without waiting for the daemon.
  ASSERT_TRUE(daemon.wait_for_requests(1));
  EXPECT_EQ(slow.count(), 0U);

  // Meanwhile an immediate command answers at once.
  Answers quick;
  ASSERT_TRUE(dispatch_command(services, "shell_close", {{"id", "x"}}, quick.answer()));
  // Checked without waiting: shell_close answers inside dispatch_command, while the held version
  // request is still open.
  ASSERT_EQ(quick.count(), 1U);
  EXPECT_EQ(*quick.got[0], json(nullptr));

  // Releasing the reply lets the pending command finish; its answer carries the version from
  // version_reply.
  gate->open();
  ASSERT_TRUE(slow.wait_for(1));
  ASSERT_TRUE(slow.got[0].ok()) << slow.got[0].error().message;
  EXPECT_EQ((*slow.got[0])["version"], "1.2.3");
}

TEST(DispatcherNetwork, RunsAllTheProbesOfTheSettingsPageAtOnce) {
  // Every reply waits until all 19 requests have arrived: only concurrent tasks get there.
  constexpr std::size_t kProbes = 19;
  auto gate = std::make_shared<lumox::test::Gate>();
  std::atomic<std::size_t> seen{0};
  lumox::test::FakeHttpServer daemon([&](const lumox::test::RecordedRequest& req) {
    // The 19th request opens the gate; if the probes ran one after another, the first would wait
    // on the gate forever and wait_for would time out.
    if (++seen == kProbes) gate->open();
    // The last path segment names the tool: "/tools/tool7" gives "tool7".
    const std::string binary = req.target.substr(req.target.rfind('/') + 1);
    auto r = lumox::test::FakeReply::with_body(200, "application/json",
                                               {json{{"name", binary},
                                                     {"binary", binary},
                                                     {"installed", false},
                                                     {"version", nullptr},
                                                     {"icon", "i"},
                                                     {"description", "d"}}
                                                    .dump()});
    r.framing = lumox::test::FakeReply::Framing::Length;
    r.body.front().wait_for = gate;
    return r;
  });
  lumox::test::ScopedEnv url("LUMOXD_URL", daemon.base_url());
  lumox::terminal::ShellRegistry shells;
  CommandServices services{shells, nullptr,
                           [](std::function<void()> t) { lumox::desktop::platform::workers().post(std::move(t)); }};
  Answers answers;
  for (std::size_t i = 0; i < kProbes; ++i)
    ASSERT_TRUE(dispatch_command(services, "detect_tool", {{"binary", "tool" + std::to_string(i)}}, answers.answer()));
  ASSERT_TRUE(answers.wait_for(kProbes));
  for (auto& r : answers.got) EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(DispatcherNetwork, ANetworkCommandWithAMissingArgumentSendsNothing) {
  lumox::test::FakeHttpServer daemon([](const lumox::test::RecordedRequest&) { return version_reply(); });
  lumox::test::ScopedEnv url("LUMOXD_URL", daemon.base_url());
  lumox::terminal::ShellRegistry shells;
  CommandServices services{shells, nullptr,
                           [](std::function<void()> t) { lumox::desktop::platform::workers().post(std::move(t)); }};
  Answers answers;
  // The model key is left out, so argument checking fails before any request is made.
  ASSERT_TRUE(dispatch_command(services, "create_chat", {{"workspace", "w"}}, answers.answer()));
  ASSERT_TRUE(answers.wait_for(1));
  // The error names both the missing key and the command, and the request count must stay at zero.
  EXPECT_EQ(answers.got[0].error().message,
            "invalid args `model` for command `create_chat`: command create_chat missing required key model");
  EXPECT_EQ(daemon.request_count(), 0U);
}

}  // namespace
