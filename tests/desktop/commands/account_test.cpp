/*
 * Tests the account commands (code exchange, token refresh, ensure-org and update-org) against one
 * fake loopback HTTP server that answers every request with whatever reply the fixture's `next`
 * holds at that moment. Each test sets `next` and calls a command through `answer`. It then checks
 * the decoded result, which `outcome` flattens to one string, and the requests the server
 * recorded: method, target, headers and body. Sign-in reaches the fake server through an
 * environment variable. The backend commands are given full endpoint URLs built from the server's
 * base. Every fixture test is skipped unless the build defines LUMOX_TEST_SEAMS.
 */
#include "lib/commands/account.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/command_answer.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace lumox::commands {
namespace {

using test::answer;
using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using test::ScopedEnv;

// Wraps a status and body in a one-chunk FakeReply with Length framing; the content type defaults
// to JSON, and only the HTML-page cases pass another.
FakeReply reply(int status, std::string body, std::string type = "application/json") {
  FakeReply r = FakeReply::with_body(status, std::move(type), {std::move(body)});
  r.framing = FakeReply::Framing::Length;
  return r;
}

// Success becomes the compact JSON dump and failure becomes "error: " plus the message, so both
// compare against one string; an empty service message therefore yields exactly "error: ".
std::string outcome(const Result<ordered_json>& r) { return r ? r->dump() : "error: " + r.error().message; }

// The sign-in service and the account backend on one loopback server, answering from a script.
class AccountService : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef LUMOX_TEST_SEAMS
    // Skipping in SetUp only stops the test body; the members below are still constructed, so the
    // server starts and stops either way.
    GTEST_SKIP() << "needs a build with test seams";
#endif
  }
  // The server's handler copies this on every request, so a test changes the reply just by
  // assigning here before its call. It must be declared before `server` so it is initialized
  // before any request can read it.
  FakeReply next = reply(200, "{}");
  FakeHttpServer server{[this](const RecordedRequest&) { return next; }};
  // Points sign-in at the fake server for the fixture's lifetime; it must follow `server` because
  // it reads its base URL.
  ScopedEnv workos{"LUMOX_TEST_WORKOS_URL", server.base_url()};
  // Commands given endpoints under this prefix produce request targets starting with "/api/auth",
  // which the tests check.
  std::string backend = server.base_url() + "/api/auth";
};

TEST_F(AccountService, CodeExchangeAndRefreshPostSortedBodiesWithoutAuthorization) {
  // The answer keeps the record's own order; the user object inside it comes out sorted.
  next =
      reply(200, R"({"access_token":"at","refresh_token":"rt","user":{"id":"u","email":"e"},"organization_id":"o"})");
  // The default reply is replaced above, so this call and the refresh after it both receive the
  // token record.
  auto exchanged = answer(auth_exchange_code, "client", "the-code", "verifier");
  EXPECT_EQ(outcome(exchanged),
            R"({"access_token":"at","refresh_token":"rt","user":{"email":"e","id":"u"},"organization_id":"o"})");
  // The refresh is answered from the same `next`, so it succeeds without a new reply being set.
  ASSERT_TRUE(answer(auth_refresh, "client", "old-refresh"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Keys go out in alphabetical order, not in argument order; for example, client_id comes first
  // and grant_type comes last.
  EXPECT_EQ(reqs[0].body,
            R"({"client_id":"client","code":"the-code","code_verifier":"verifier","grant_type":"authorization_code"})");
  EXPECT_EQ(reqs[1].body, R"({"client_id":"client","grant_type":"refresh_token","refresh_token":"old-refresh"})");
  // Both sign-in calls share the path and content type, and neither carries a bearer token or a
  // user agent.
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/user_management/authenticate");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_FALSE(req.has_header("authorization"));
    EXPECT_FALSE(req.has_header("user-agent"));
  }
}

TEST_F(AccountService, SignInRepliesMapToTokensOrTheServicesOwnError) {
  struct Case {
    const char* what;
    FakeReply answer;
    std::string expected;
  };
  // On 200, wrong-typed tokens become "" and a reply that is not an object gives all defaults. The
  // user is passed through as is, even an array. organization_id is kept only when it is text,
  // including "". On an error status, a text error_description wins even when empty. A non-text
  // error ends the search before message is tried. Otherwise message is used, or "authentication
  // failed" as the fallback. A body that is not JSON gives the decode error whatever the status.
  const Case cases[] = {
      {"number access token", reply(200, R"({"access_token":5,"refresh_token":"r"})"),
       R"({"access_token":"","refresh_token":"r","user":null,"organization_id":null})"},
      {"array reply", reply(200, "[1,2]"),
       R"({"access_token":"","refresh_token":"","user":null,"organization_id":null})"},
      {"text reply", reply(200, R"("x")"),
       R"({"access_token":"","refresh_token":"","user":null,"organization_id":null})"},
      {"null organization", reply(200, R"({"organization_id":null,"user":[1]})"),
       R"({"access_token":"","refresh_token":"","user":[1],"organization_id":null})"},
      {"number organization", reply(200, R"({"organization_id":7})"),
       R"({"access_token":"","refresh_token":"","user":null,"organization_id":null})"},
      {"empty organization", reply(200, R"({"organization_id":""})"),
       R"({"access_token":"","refresh_token":"","user":null,"organization_id":""})"},
      {"error_description beats error", reply(400, R"({"error":"invalid_grant","error_description":"Code expired"})"),
       "error: Code expired"},
      {"empty error_description still wins", reply(400, R"({"error":"invalid_grant","error_description":""})"),
       "error: "},
      {"non-text error stops the search", reply(400, R"({"error":3,"message":"never shown"})"),
       "error: authentication failed"},
      {"message alone", reply(403, R"({"message":"Forbidden here"})"), "error: Forbidden here"},
      {"none of the keys", reply(400, R"({"code":"x"})"), "error: authentication failed"},
      {"error reply not an object", reply(500, "[]"), "error: authentication failed"},
      {"401 HTML page", reply(401, "<html><body>Unauthorized</body></html>", "text/html"),
       "error: error decoding response body"},
      {"empty 200", reply(200, ""), "error: error decoding response body"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the reply before its own refresh call; the streamed name marks which
    // case failed.
    next = c.answer;
    EXPECT_EQ(outcome(answer(auth_refresh, "c", "r")), c.expected) << c.what;
  }
}

TEST_F(AccountService, EnsureOrgSendsTheBearerAndAnEmptyBodyToTheEndpointAsGiven) {
  next = reply(200, R"({"organization_id":"org_1","name":"Team","created":true})");
  // The query string is part of the endpoint as given and must reach the server unchanged,
  // encoding included.
  auto r = answer(auth_ensure_org, backend + "/ensure-org?name=My%20Team", "tok-123");
  EXPECT_EQ(outcome(r), R"({"organization_id":"org_1","name":"Team","created":true})");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/auth/ensure-org?name=My%20Team");
  EXPECT_EQ(req.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // No body is sent, yet the JSON content type is still set, with a zero length.
  EXPECT_EQ(req.header("content-length"), "0");
  EXPECT_EQ(req.body, "");
}

TEST_F(AccountService, EnsureOrgRepliesMapToOrgInfoOrItsFailureTexts) {
  struct Case {
    const char* what;
    FakeReply answer;
    std::string expected;
  };
  // On 200, name falls back to "Workspace" unless it is text. created falls back to false unless
  // it is a boolean, so "true" and 1 both give false. A missing, null or non-text id fails with
  // one message. Error statuses use a text error, even an empty one, or fall back to "ensure-org
  // failed". A non-JSON body gives the decode error.
  const Case cases[] = {
      {"only the id", reply(200, R"({"organization_id":"o"})"),
       R"({"organization_id":"o","name":"Workspace","created":false})"},
      {"empty id and name kept", reply(200, R"({"organization_id":"","name":""})"),
       R"({"organization_id":"","name":"","created":false})"},
      {"created as text", reply(200, R"({"organization_id":"o","created":"true"})"),
       R"({"organization_id":"o","name":"Workspace","created":false})"},
      {"created as number", reply(200, R"({"organization_id":"o","created":1,"name":5})"),
       R"({"organization_id":"o","name":"Workspace","created":false})"},
      {"empty object", reply(200, "{}"), "error: no organization_id in response"},
      {"null id", reply(200, R"({"organization_id":null})"), "error: no organization_id in response"},
      {"number id", reply(200, R"({"organization_id":1})"), "error: no organization_id in response"},
      {"not an object", reply(200, R"(["o"])"), "error: no organization_id in response"},
      {"error text", reply(500, R"({"error":"db down"})"), "error: db down"},
      {"empty error text", reply(500, R"({"error":""})"), "error: "},
      {"null error", reply(500, R"({"error":null})"), "error: ensure-org failed"},
      {"error reply not an object", reply(502, "1"), "error: ensure-org failed"},
      {"HTML error page", reply(502, "<html></html>", "text/html"), "error: error decoding response body"},
  };
  for (const auto& c : cases) {
    next = c.answer;
    EXPECT_EQ(outcome(answer(auth_ensure_org, backend + "/ensure-org?name=x", "t")), c.expected) << c.what;
  }
}

TEST_F(AccountService, UpdateOrgSendsNameAndIdAndAnswersTheSavedName) {
  next = reply(200, R"({"name":"Saved"})");
  // The name is sent untrimmed, and the answer is the name the reply reports, not the one sent.
  EXPECT_EQ(outcome(answer(auth_update_org, backend + "/update-org", "tok", "org_9", " New ")), R"("Saved")");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/api/auth/update-org");
  // Keys are sorted, so name precedes organization_id.
  EXPECT_EQ(req.body, R"({"name":" New ","organization_id":"org_9"})");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("content-type"), "application/json");

  struct Case {
    const char* what;
    FakeReply answer;
    std::string expected;
  };
  // When the reply holds no text name, the answer falls back to the name that was sent, " New ".
  const Case cases[] = {
      {"empty object", reply(200, "{}"), R"(" New ")"},
      {"number name", reply(200, R"({"name":1})"), R"(" New ")"},
      {"not an object", reply(200, "[]"), R"(" New ")"},
      {"error text", reply(403, R"({"error":"not yours"})"), "error: not yours"},
      {"no error text", reply(403, R"({"error":false})"), "error: update-org failed"},
  };
  for (const auto& c : cases) {
    next = c.answer;
    EXPECT_EQ(outcome(answer(auth_update_org, backend + "/update-org", "tok", "org_9", " New ")), c.expected) << c.what;
  }
}

TEST_F(AccountService, TheTokenOnlyTravelsOverHttpsOrToThisMachine) {
  const auto before = server.request_count();
  // Plain http to any host other than this machine is refused before connecting. The error
  // mentions "plain http" and never echoes the token; update-org is refused the same way.
  for (const std::string endpoint : {"http://example.invalid/api/auth/ensure-org", "http://10.1.2.3:8080/x"}) {
    auto ensured = answer(auth_ensure_org, endpoint, "secret-token");
    ASSERT_FALSE(ensured) << endpoint;
    EXPECT_NE(ensured.error().message.find("plain http"), std::string::npos);
    EXPECT_EQ(ensured.error().message.find("secret-token"), std::string::npos);
    EXPECT_FALSE(answer(auth_update_org, endpoint, "secret-token", "o", "n"));
  }
  // Other schemes and unparseable endpoints fail in the builder. Only a parseable URL appears in
  // the text.
  EXPECT_EQ(outcome(answer(auth_ensure_org, "ftp://127.0.0.1/x", "t")),
            "error: builder error for url (ftp://127.0.0.1/x)");
  EXPECT_EQ(outcome(answer(auth_ensure_org, "not a url", "t")), "error: builder error");
  // An unchanged request count shows that none of the refused calls reached the server.
  EXPECT_EQ(server.request_count(), before);
  // Loopback under any of its names is allowed.
  next = reply(200, R"({"name":"n"})");
  // http is accepted when the host is loopback by name, here "localhost", and not only by address.
  EXPECT_TRUE(answer(auth_update_org, "http://localhost:" + std::to_string(server.port()) + "/u", "t", "o", "n"));
}

TEST_F(AccountService, HeaderInjectionThroughTheTokenIsRefused) {
  // A token carrying CR LF is refused as a builder error, and no request is sent at all.
  auto r = answer(auth_ensure_org, backend + "/ensure-org", "tok\r\nX-Evil: 1");
  EXPECT_EQ(outcome(r), "error: builder error");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AccountAddress, AuthenticateGoesToTheConfiguredBase) {
  // With the override unset, the real base is used.
  ScopedEnv env("LUMOX_TEST_WORKOS_URL", std::nullopt);
  const std::string url = workos_authenticate_url();
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  // 29 is the length of "/user_management/authenticate" (1 + 15 + 1 + 12 characters), so the URL
  // must end with exactly that path.
  EXPECT_EQ(url.substr(url.size() - 29), "/user_management/authenticate");
}

}  // namespace
}  // namespace lumox::commands
