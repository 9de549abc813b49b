// Request bodies and the model query against a running daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::DaemonProcess;

// One request on a fresh connection, answered with status 0 when no response arrives.
lumox::test::RawResponse call(int port, const std::string& method, const std::string& target,
                              const std::string& body = {}, bool json = false) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (json) bytes += "Content-Type: application/json\r\n";
  if (!body.empty() || json) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n" + body;
  auto response = lumox::test::raw_request(port, bytes);
  return response ? *response : lumox::test::RawResponse{};
}

class BodiesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumox-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    daemon_ = std::make_unique<DaemonProcess>(std::map<std::string, std::string>{{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(daemon_->running());
  }
  void TearDown() override {
    daemon_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  lumox::test::RawResponse post(const std::string& body) {
    return call(daemon_->port(), "POST", "/workspaces/w/projects", body, true);
  }

  fs::path home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(BodiesE2eTest, ProjectBodiesAreRefusedWithTheReadersClassAndText) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  struct Case {
    std::string body;
    int status;
    std::string start;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"{}", 422, shape + "missing field `name` at line 1 column", ""},
      {R"({"name":"a","name":"a"})", 422, shape + "duplicate field `name` ", ""},
      {R"({"name":null})", 422, shape + "name: ", ""},
      {R"({"name":5})", 422, shape + "name: ", ""},
      {R"({"name":)", 400, syntax, ""},
      {"[]", 422, shape, "struct NewProject with 1 element"},
      {R"("x")", 422, shape, "struct NewProject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
}

TEST_F(BodiesE2eTest, DeepNestingIsRefusedAndTheDaemonKeepsServing) {
  auto deep = post(std::string(100000, '['));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << deep.body;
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
