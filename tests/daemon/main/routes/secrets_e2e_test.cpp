// The secrets routes of the real daemon, reached with curl: what a fresh daemon reports, and
// provider keys taken from its own environment.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/db/home_fixture.hpp"
#include "support/daemon_process.hpp"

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
  EXPECT_EQ(curl({url()}),
            R"({"anthropic":{"set":false,"hint":null,"from_env":false},)"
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

}  // namespace
}  // namespace lumox::routes
