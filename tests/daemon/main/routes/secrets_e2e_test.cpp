// The secrets routes of the real daemon, reached with curl: what a fresh daemon reports, and
// provider keys taken from its own environment.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "daemon/db/home_fixture.hpp"
#include "db/secrets_file.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;

class SecretsE2E : public db::testing::TempHomeTest {
 protected:
  void start(const std::string& openai_key) {
    daemon = std::make_unique<test::DaemonProcess>(std::map<std::string, std::string>{
        {"HOME", home().string()},
        {"ANTHROPIC_API_KEY", ""},
        {"OPENAI_API_KEY", openai_key},
        {"GEMINI_API_KEY", ""},
    });
    ASSERT_TRUE(daemon->running());
  }

  void TearDown() override {
    daemon.reset();
    TempHomeTest::TearDown();
  }

  std::string curl(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s", "--noproxy", "*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = test::run_program(argv);
    EXPECT_EQ(result.status, 0);
    return result.out;
  }

  std::string url() const { return daemon->base_url() + "/workspaces/w/secrets"; }

  std::unique_ptr<test::DaemonProcess> daemon;
};

TEST_F(SecretsE2E, AFreshDaemonReportsNoKeysAndCreatesNoFolder) {
  start("");
  EXPECT_EQ(curl({url()}), R"({"anthropic":{"set":false,"hint":null,"from_env":false},)"
                           R"("openai":{"set":false,"hint":null,"from_env":false},)"
                           R"("gemini":{"set":false,"hint":null,"from_env":false}})");
  EXPECT_FALSE(fs::exists(home() / ".lumox"));
}

TEST_F(SecretsE2E, TheDaemonsEnvironmentKeyCountsUntilAKeyIsStored) {
  start("sk-env-abcd");
  EXPECT_NE(curl({url()}).find(R"("openai":{"set":true,"hint":"…abcd","from_env":true})"), std::string::npos);
  const std::string put = curl({"-X", "PUT", "-H", "content-type: application/json", "--data",
                                R"({"openai_api_key":"  sk-test-1234\n"})", url()});
  EXPECT_NE(put.find(R"("openai":{"set":true,"hint":"…1234","from_env":false})"), std::string::npos) << put;
  EXPECT_NE(curl({url()}).find(R"("openai":{"set":true,"hint":"…1234","from_env":false})"), std::string::npos);
  // The key itself never leaves the daemon.
  EXPECT_EQ(put.find("sk-test"), std::string::npos);
}

// Two daemons on one home, each changing its own key at the same moment, round after round:
// once both are answered, both changes are in the file, whichever was written last.
TEST_F(SecretsE2E, TwoDaemonsOnOneHomeLoseNoAcknowledgedKey) {
  const std::map<std::string, std::string> env{
      {"HOME", home().string()}, {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}};
  test::DaemonProcess first(env);
  test::DaemonProcess second(env);
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(second.running());
  const auto put = [](const test::DaemonProcess& daemon, const std::string& key, const std::string& value) {
    return std::async(std::launch::async, [&daemon, key, value] {
      return test::call(daemon.port(), "PUT", "/workspaces/w/secrets", "{\"" + key + "\":\"" + value + "\"}", true)
          .status;
    });
  };
  int lost = 0;
  for (int i = 0; i < 25; ++i) {
    const std::string anthropic = "sk-ant-" + std::to_string(i);
    const std::string openai = "sk-oai-" + std::to_string(i);
    auto one = put(first, "anthropic_api_key", anthropic);
    auto other = put(second, "openai_api_key", openai);
    ASSERT_EQ(one.get(), 200);
    ASSERT_EQ(other.get(), 200);
    const db::Secrets stored = db::load_secrets("w");
    if (stored.anthropic_api_key != anthropic || stored.openai_api_key != openai) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace lumox::routes
