// Request bodies and the model query against a running daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/main/records/refused_body.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace {

using lumox::test::call;
using lumox::test::DaemonProcess;

class BodiesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(
        std::map<std::string, std::string>{{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(daemon_->running());
  }
  lumox::test::RawResponse post(const std::string& body) {
    return call(daemon_->port(), "POST", "/workspaces/w/projects", body, true);
  }

  // Declared first so the daemon stops before its home is removed.
  lumox::test::TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// One refusal of each class through a running daemon; the reader's and the router's tests hold
// the rest.
TEST_F(BodiesE2eTest, ProjectBodiesAreRefusedWithTheReadersClassAndText) {
  const std::string& shape = lumox::test::kShapeRefusal;
  const std::string& syntax = lumox::test::kSyntaxRefusal;
  const std::vector<lumox::test::RefusedBody> cases = {
      {R"({"name":5})", 422, shape + "name: invalid type: integer `5`", ""},
      {R"({"name":)", 400, syntax, " at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    lumox::test::expect_refused(r.status, r.body, c);
  }
}

TEST_F(BodiesE2eTest, DeepNestingIsRefusedAndTheDaemonKeepsServing) {
  auto deep = post(std::string(100000, '['));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body.rfind(lumox::test::kSyntaxRefusal, 0), 0u) << deep.body;
  EXPECT_EQ(call(daemon_->port(), "GET", "/health").body, "ok");
}

TEST_F(BodiesE2eTest, TextAfterTheBodysValueReachesTheHandler) {
  auto r = post(R"({"name":"a"} {"x")");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(BodiesE2eTest, ASecondWorkspaceInTheModelQueryIsRefused) {
  auto r = call(daemon_->port(), "GET", "/models?workspace=a&workspace=b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `workspace`");
}

}  // namespace
