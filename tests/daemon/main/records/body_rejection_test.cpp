// Request bodies and the model query through the real router: the reader's refusals become the
// framework's 400 and 422 replies before any handler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "daemon/main/records/refused_body.hpp"
#include "db/connection_cache.hpp"
#include "main/http/router.hpp"
#include "main/routes/route_table.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::http::Reply;
using lumox::http::Request;

class BodyRejectionTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  Reply post_project(std::string body) {
    return router_.handle(Request{
        "POST", "/workspaces/w/projects", std::nullopt, {{"content-type", "application/json"}}, std::move(body)});
  }

  lumox::test::TempHome home_;
  lumox::http::Router router_{lumox::AppState{std::make_shared<lumox::db::ConnectionCache>(), nullptr},
                              lumox::routes::route_table()};
};

// The reader's own table (json_reader_test) holds every refusal; here one of each kind shows how
// the router turns them into replies: the class becomes the status, the framework's text comes
// first and a field path leads the reader's message.
TEST_F(BodyRejectionTest, RefusedBodiesGetTheirClassAndPrefixedMessage) {
  const std::string& shape = lumox::test::kShapeRefusal;
  const std::string& syntax = lumox::test::kSyntaxRefusal;
  const std::vector<lumox::test::RefusedBody> cases = {
      {"{}", 422, shape + "missing field `name` at line 1 column 2", ""},
      {R"({"name":null})", 422, shape + "name: invalid type: null", " at line 1 column 12"},
      {R"({"name":)", 400, syntax + "EOF while parsing a value at line 1 column 8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Reply r = post_project(c.body);
    lumox::test::expect_refused(r.status, r.body, c);
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".lumox"));  // no refused body reached the workspace
}

TEST_F(BodyRejectionTest, TextAfterTheFirstValueIsNotExamined) {
  Reply r = post_project(R"({"name":"a"} {"x")");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(BodyRejectionTest, ASecondWorkspacePairRefusesTheModelQuery) {
  Reply r = router_.handle(Request{"GET", "/models", std::string("workspace=a&workspace=b"), {}, {}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `workspace`");
}

}  // namespace
