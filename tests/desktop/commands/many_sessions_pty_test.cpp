// Hundreds of live terminal sessions beside the commands that run on the worker pool: every session
// shows its own output and exit, and the daemon and keychain commands still answer meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/commands/dispatcher.hpp"
#include "lib/platform/worker_pool.hpp"
#include "support/fake_http_server.hpp"
#include "support/resource_counts.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service_fixture.hpp"

// The test executable is compiled in batches: this file's helpers keep a namespace of their own.
namespace many_sessions {

using lumox::test::descriptors;
using lumox::test::settles_to;
using lumox::test::threads;
using namespace lumox::commands;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kPatience = std::chrono::seconds(60);

// The sessions' events by id, and the answers of the other commands by name.
class Seen {
 public:
  lumox::terminal::EventEmitter emitter() {
    return [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex_);
      if (event.rfind("shell-data:", 0) == 0) output_[event.substr(11)] += payload.get<std::string>();
      if (event.rfind("shell-exit:", 0) == 0) exits_[event.substr(11)].push_back(payload.get<long long>());
      changed_.notify_all();
    };
  }
  Answer answer(const std::string& name) {
    return [this, name](lumox::Result<ordered_json> r) {
      std::lock_guard lock(mutex_);
      answers_[name].push_back(r.ok() ? r->dump() : "error: " + r.error().message);
      changed_.notify_all();
    };
  }
  // Waits until every one of `ids` has shown `needle(id)` in its output.
  template <class F>
  bool wait_outputs(const std::vector<std::string>& ids, F needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& id : ids)
        if (output_[id].find(needle(id)) == std::string::npos) return false;
      return true;
    });
  }
  bool wait_exits(const std::vector<std::string>& ids) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& id : ids)
        if (exits_[id].empty()) return false;
      return true;
    });
  }
  bool wait_answer(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return !answers_[name].empty(); });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_[id];
  }
  std::vector<long long> exits(const std::string& id) {
    std::lock_guard lock(mutex_);
    return exits_[id];
  }
  std::vector<std::string> answers(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answers_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> output_;
  std::map<std::string, std::vector<long long>> exits_;
  std::map<std::string, std::vector<std::string>> answers_;
};

lumox::test::FakeReply version_reply() {
  auto r =
      lumox::test::FakeReply::with_body(200, "application/json", {R"({"name":"lumoxd","version":"1.2.3","core":"c"})"});
  r.framing = lumox::test::FakeReply::Framing::Length;
  return r;
}

// More sessions than the pool has workers, all alive at once: each prints its own line and then
// waits for input, so a session whose reader never ran would show nothing. Meanwhile the daemon
// and the keychain commands answer; then each session gets its line, exits with its own code and
// the threads and descriptors of the sessions are gone again, the pool's idle workers too.
TEST(ManySessions, ThreeHundredLiveSessionsEachShowTheirOwnOutputWhileCommandsStillAnswer) {
  constexpr int kSessions = 300;
  static_assert(kSessions > static_cast<int>(lumox::desktop::platform::WorkerPool::kDefaultMaxThreads));
  lumox::test::PrivateSecretService bus(lumox::test::PrivateSecretService::Keyring::Absent);
  lumox::test::FakeHttpServer daemon([](const lumox::test::RecordedRequest&) { return version_reply(); });
  lumox::test::ScopedEnv url("LUMOXD_URL", daemon.base_url());
  lumox::desktop::platform::SerialLane keychain(lumox::desktop::platform::workers());
  Seen seen;
  lumox::terminal::ShellRegistry shells;
  CommandServices services{shells, seen.emitter(),
                           [](std::function<void()> t) { lumox::desktop::platform::workers().post(std::move(t)); }};
  services.run_keychain_task = [&keychain](std::function<void()> t) { keychain.post(std::move(t)); };

  auto& pool = lumox::desktop::platform::workers();
  pool.set_idle_timeout(std::chrono::milliseconds(50));
  // A first keychain call opens the bus connection (and its thread) that the process then keeps.
  ASSERT_TRUE(dispatch_command(services, "auth_load", json::object(), seen.answer("warm-up")));
  ASSERT_TRUE(seen.wait_answer("warm-up"));
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t threads_before = threads();
  const std::size_t fds_before = descriptors();

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    ids.push_back(id);
    auto answers = "spawn-" + id;
    ASSERT_TRUE(
        dispatch_command(services, "shell_spawn",
                         {{"id", id},
                          {"cmd", "/bin/sh"},
                          {"args", {"-c", "stty -echo; echo out-$0; read line; exit $1", id, std::to_string(i % 7)}},
                          {"cwd", nullptr},
                          {"cols", 80},
                          {"rows", 24}},
                         seen.answer(answers)));
    ASSERT_EQ(seen.answers(answers), std::vector<std::string>{"null"}) << id;
  }
  EXPECT_TRUE(seen.wait_outputs(ids, [](const std::string& id) { return "out-" + id; }))
      << "some live sessions showed nothing";

  ASSERT_TRUE(dispatch_command(services, "daemon_version", json::object(), seen.answer("daemon_version")));
  ASSERT_TRUE(dispatch_command(services, "auth_load", json::object(), seen.answer("auth_load")));
  ASSERT_TRUE(seen.wait_answer("daemon_version"));
  EXPECT_EQ(seen.answers("daemon_version").front(), R"({"name":"lumoxd","version":"1.2.3","core":"c"})");
  EXPECT_TRUE(seen.wait_answer("auth_load"));

  for (const auto& id : ids)
    ASSERT_TRUE(dispatch_command(services, "shell_write", {{"id", id}, {"data", "\n"}}, seen.answer("write")));
  ASSERT_TRUE(seen.wait_exits(ids));
  for (int i = 0; i < kSessions; ++i) {
    const auto& id = ids[static_cast<std::size_t>(i)];
    EXPECT_EQ(seen.exits(id), std::vector<long long>{i % 7}) << id;
    // Each session's output is its own line and nothing of another session's.
    const std::string out = seen.output(id);
    EXPECT_EQ(out.find("out-"), out.rfind("out-")) << id << ": " << out;
  }
  EXPECT_LE(settles_to(fds_before, descriptors, kPatience), fds_before);
  // The sessions' readers are gone with their sessions, and the pool's workers once idle.
  EXPECT_LE(settles_to(threads_before, threads, kPatience), threads_before);
  pool.set_idle_timeout(lumox::desktop::platform::WorkerPool::kDefaultIdleTimeout);
}

}  // namespace many_sessions
