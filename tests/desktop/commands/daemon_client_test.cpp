/*
 * Tests the HTTP client behind the daemon commands: where its base URL comes from, and how it
 * builds targets, headers and bodies. It also covers how route values are encoded and which text
 * each kind of failure produces. The DaemonClient fixture starts a fake server whose replies come
 * from a replaceable `handler`, by default a 200 version record, and points LUMOXD_URL at it.
 * Tests call commands through `answer` and inspect the recorded requests. Tests outside the
 * fixture use `refused_port` to reach a loopback port where nothing listens.
 */
#include "lib/commands/daemon_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "lib/commands/daemon_commands.hpp"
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

// Serves as both the default reply and the expected decoded record.
constexpr const char* kVersion = R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})";

FakeReply json_reply(int status, std::string body) {
  FakeReply r = FakeReply::with_body(status, "application/json", {std::move(body)});
  r.framing = FakeReply::Framing::Length;
  return r;
}

// A port on which nothing listens: bound once by us and released again.
int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at zero by the value-initialization, so bind picks a free port; getsockname
  // then reads back which one it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is converted from network byte order before it is returned.
  return ntohs(addr.sin_port);
}

// A success is rendered as "<ok: ...>", so an unexpected success shows up in a failing comparison
// instead of as an empty string.
std::string error_of(const Result<ordered_json>& r) { return r ? "<ok: " + r->dump() + ">" : r.error().message; }

TEST(DaemonBaseUrl, ComesFromTheEnvironmentOnEveryCall) {
  {
    ScopedEnv env("LUMOXD_URL", std::nullopt);
    // With LUMOXD_URL unset, the default loopback base is used.
    EXPECT_EQ(daemon_base_url(), "http://127.0.0.1:47821");
  }
  {
    ScopedEnv env("LUMOXD_URL", std::string("\xFF\xFE"));
    // A value made of these raw bytes also falls back to the default.
    EXPECT_EQ(daemon_base_url(), "http://127.0.0.1:47821");
  }
  ScopedEnv env("LUMOXD_URL", std::string(" http://x:1/ "));
  // Any other value is returned as is, with no trimming of spaces or slashes.
  EXPECT_EQ(daemon_base_url(), " http://x:1/ ");
  ::setenv("LUMOXD_URL", "http://y:2", 1);
  // Set directly, without a new ScopedEnv, the change is seen by the very next call, so the base
  // is not cached.
  EXPECT_EQ(daemon_base_url(), "http://y:2");
}

class DaemonClient : public ::testing::Test {
 protected:
  std::function<FakeReply(const RecordedRequest&)> handler = [](const RecordedRequest&) {
    return json_reply(200, kVersion);
  };
  // The server calls through `this->handler`, so a test can swap replies between calls. `handler`
  // is declared first so it is ready before the server starts.
  FakeHttpServer server{[this](const RecordedRequest& req) { return handler(req); }};
  ScopedEnv base{"LUMOXD_URL", server.base_url()};
};

TEST_F(DaemonClient, VersionRoundTripsTheDaemonRecord) {
  auto r = answer(daemon_version);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, ordered_json::parse(kVersion));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/version");
}

// Both a GET and a DELETE are checked; the DELETE is answered with an empty 204.
TEST_F(DaemonClient, GetAndDeleteSendNoBodyNoUserAgentAndTheDefaultAccept) {
  ASSERT_TRUE(answer(daemon_version));
  handler = [](const RecordedRequest&) { return json_reply(204, ""); };
  ASSERT_TRUE(answer(delete_chat, "w1", "c1"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/workspaces/w1/chats/c1");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.has_header("content-length"));
    EXPECT_FALSE(req.has_header("content-type"));
    EXPECT_FALSE(req.has_header("user-agent"));
    EXPECT_FALSE(req.has_header("authorization"));
    // With no headers of its own, the client still sends the catch-all Accept.
    EXPECT_EQ(req.header("accept"), "*/*");
  }
}

TEST_F(DaemonClient, BodiesGoOutAsCompactJsonWithTheJsonContentType) {
  handler = [](const RecordedRequest&) {
    return json_reply(200, R"({"id":"c_1","title":"New Chat","created_at":1,"model":"m","messages":[]})");
  };
  // Argument text such as the space in the model name goes into the body unchanged, as compact
  // JSON.
  ASSERT_TRUE(answer(create_chat, "w1", "llama3 8b"));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, R"({"model":"llama3 8b"})");
  EXPECT_FALSE(req.has_header("user-agent"));
  EXPECT_FALSE(req.has_header("expect"));
}

TEST_F(DaemonClient, BaseWithTrailingSlashIsJoinedUnchanged) {
  ScopedEnv env("LUMOXD_URL", server.base_url() + "/");
  ASSERT_TRUE(answer(daemon_version));
  // Base and path are joined by plain concatenation, so a trailing slash yields "//version".
  EXPECT_EQ(server.requests().at(0).target, "//version");
}

TEST_F(DaemonClient, RouteValuesTravelAsOneEncodedSegment) {
  handler = [](const RecordedRequest&) { return json_reply(204, ""); };
  struct Case {
    std::string id;
    std::string target;
  };
  // Each value travels as one percent-encoded segment: slash, hash, question mark, space and
  // non-ASCII bytes are escaped, while "..." passes through unchanged.
  const Case cases[] = {
      {"a/b", "/workspaces/w/chats/a%2Fb"}, {"\xC3\xA9", "/workspaces/w/chats/%C3%A9"},
      {"a b", "/workspaces/w/chats/a%20b"}, {"#?", "/workspaces/w/chats/%23%3F"},
      {"...", "/workspaces/w/chats/..."},
  };
  for (const auto& c : cases) ASSERT_TRUE(answer(delete_chat, "w", c.id)) << c.id;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].target);
}

TEST_F(DaemonClient, RefusedRouteValuesSendNothing) {
  // Empty, "." and ".." are refused before sending, and the error names the argument that held
  // them.
  for (const char* bad : {"", ".", ".."}) {
    auto by_id = answer(get_chat, "w", bad);
    ASSERT_FALSE(by_id) << bad;
    EXPECT_NE(by_id.error().message.find("id"), std::string::npos);
    auto by_ws = answer(list_projects, bad);
    ASSERT_FALSE(by_ws) << bad;
    EXPECT_NE(by_ws.error().message.find("workspace"), std::string::npos);
    EXPECT_FALSE(answer(delete_project, bad, "p"));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DaemonClient, EmptyBaseIsABuilderErrorAndSendsNothing) {
  ScopedEnv env("LUMOXD_URL", std::string());
  // An empty base fails in the builder, and its text carries no URL.
  EXPECT_EQ(error_of(answer(daemon_version)), "builder error");
  EXPECT_EQ(error_of(answer(delete_chat, "w", "c")), "builder error");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DaemonClient, FailuresAnswerTheClientsOwnTexts) {
  const std::string url = server.base_url() + "/version";
  struct Case {
    const char* what;
    std::function<FakeReply()> reply;
    std::string text;
  };
  auto with_reason = [](int status, std::string reason) {
    FakeReply r = json_reply(status, "some daemon text");
    r.reason = std::move(reason);
    return r;
  };
  // Cases: a connection dropped before the status gives the send error. Status errors echo the
  // reason phrase sent, or the standard one when it is empty, e.g. 409 Conflict. A cut body gives
  // the body error. An empty, non-JSON, trailing-text or incomplete record gives the decode error.
  const Case cases[] = {
      {"close before status line",
       [] {
         FakeReply r;
         r.drop = true;
         return r;
       },
       "error sending request for url (" + url + ")"},
      {"404 standard", [&] { return with_reason(404, "Not Found"); },
       "HTTP status client error (404 Not Found) for url (" + url + ")"},
      {"404 custom reason", [&] { return with_reason(404, "Nope Nothing"); },
       "HTTP status client error (404 Nope Nothing) for url (" + url + ")"},
      {"409 without reason", [&] { return with_reason(409, ""); },
       "HTTP status client error (409 Conflict) for url (" + url + ")"},
      {"500", [&] { return with_reason(500, "Internal Server Error"); },
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {"body cut after the headers",
       [] {
         FakeReply r = json_reply(200, R"({"name":"lu)");
         r.cut = true;
         return r;
       },
       "request or response body error"},
      {"empty 2xx", [] { return json_reply(200, ""); }, "error decoding response body"},
      {"non-JSON 2xx", [] { return json_reply(200, "ok"); }, "error decoding response body"},
      {"text after the value", [] { return json_reply(200, std::string(kVersion) + " x"); },
       "error decoding response body"},
      {"a required field missing", [] { return json_reply(200, R"({"name":"a","version":"b"})"); },
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    // The handler captures the case by reference; this is only used within the same iteration's
    // call.
    handler = [&](const RecordedRequest&) { return c.reply(); };
    EXPECT_EQ(error_of(answer(daemon_version)), c.text) << c.what;
  }
}

TEST_F(DaemonClient, RedirectsAreFollowedUntilTheyLoop) {
  // "/version" answers normally; "/loop" redirects to itself and every other target redirects to
  // "/version".
  handler = [](const RecordedRequest& req) {
    if (req.target == "/version") return json_reply(200, kVersion);
    FakeReply r = json_reply(req.target == "/loop" ? 302 : 307, "");
    r.headers.emplace_back("location", req.target == "/loop" ? "/loop" : "/version");
    return r;
  };
  ScopedEnv moved("LUMOXD_URL", server.base_url() + "/old");
  // "/old/version" answers with a redirect to "/version", which the client follows.
  EXPECT_TRUE(answer(daemon_version));
  // The fragment is not sent, so "/loop#/version" reaches the server as "/loop", which keeps
  // redirecting until the client gives up; the error shows the full URL.
  ScopedEnv loop("LUMOXD_URL", server.base_url() + "/loop#");
  EXPECT_EQ(error_of(answer(daemon_version)),
            "error following redirect for url (" + server.base_url() + "/loop#/version)");
}

TEST_F(DaemonClient, WhiteSpaceAndUnknownKeysAroundTheRecordStillDecode) {
  handler = [](const RecordedRequest&) {
    return json_reply(200, " \r\n{\"extra\":[1,{\"x\":null}],\"core\":\"c\",\"version\":\"v\",\"name\":\"n\"}\n\t ");
  };
  auto r = answer(daemon_version);
  ASSERT_TRUE(r) << error_of(r);
  // Surrounding whitespace and unknown keys are ignored, and the record is re-emitted in the order
  // name, version, core whatever the input order.
  EXPECT_EQ(r->dump(), R"({"name":"n","version":"v","core":"c"})");
}

TEST(DaemonClientUrl, UnusableBasesAnswerTheBuilderTexts) {
  const int port = refused_port();
  struct Case {
    std::string base;
    std::string text;
  };
  // An unknown scheme is a builder error naming the URL, and a missing scheme is one without it. A
  // parseable base with no listener gives the send error, with scheme and host shown lowercased.
  const Case cases[] = {
      {"ftp://127.0.0.1:" + std::to_string(port),
       "builder error for url (ftp://127.0.0.1:" + std::to_string(port) + "/version)"},
      {"127.0.0.1:" + std::to_string(port), "builder error"},
      {"http://127.0.0.1:" + std::to_string(port),
       "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/version)"},
      {"HTTP://LOCALHOST:" + std::to_string(port),
       "error sending request for url (http://localhost:" + std::to_string(port) + "/version)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("LUMOXD_URL", c.base);
    EXPECT_EQ(error_of(answer(daemon_version)), c.text) << c.base;
  }
}

TEST_F(DaemonClient, ErrorStatusIsAnsweredWithoutWaitingForItsBody) {
  handler = [](const RecordedRequest&) {
    // The reply announces a huge body and never sends it, so a client that read the body would
    // hang.
    FakeReply r;
    r.status = 500;
    r.reason = "Internal Server Error";
    r.headers.emplace_back("content-length", "1000000000");
    r.framing = FakeReply::Framing::Close;
    r.hang = true;
    return r;
  };
  // The error is built from the status line and headers alone.
  EXPECT_EQ(error_of(answer(list_chats, "w")), "HTTP status server error (500 Internal Server Error) for url (" +
                                                   server.base_url() + "/workspaces/w/chats)");
}

TEST_F(DaemonClient, DeletionAcceptsAnyStatusAndStopsAfterTheHeaders) {
  // Targets containing "hang", "gone" and other ids get 200, 404 and 500 respectively; all
  // announce a body that never arrives.
  handler = [](const RecordedRequest& req) {
    FakeReply r;
    r.status =
        req.target.find("hang") != std::string::npos ? 200 : (req.target.find("gone") != std::string::npos ? 404 : 500);
    r.reason = "Whatever";
    r.headers.emplace_back("content-length", "1000000000");
    r.framing = FakeReply::Framing::Close;
    r.hang = true;
    return r;
  };
  for (const char* id : {"hang", "gone", "broken"}) {
    auto r = answer(delete_chat, "w", id);
    ASSERT_TRUE(r) << id << ": " << error_of(r);
    // Deletions ignore the status and the body and answer null.
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(answer(uninstall_skill, "w", id));
    ASSERT_TRUE(answer(delete_project, "w", id));
  }
}

TEST(DaemonClientDeletion, FailsOnlyWhenNothingCanBeSent) {
  const int port = refused_port();
  ScopedEnv env("LUMOXD_URL", "http://127.0.0.1:" + std::to_string(port));
  // Deletion fails only when the request cannot be sent at all, as with no listener.
  EXPECT_EQ(error_of(answer(delete_project, "w", "p")),
            "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/workspaces/w/projects/p)");
}

TEST_F(DaemonClient, CallsInFlightAtOnceAreAnsweredIndependently) {
  auto release = std::make_shared<test::Gate>();
  handler = [release](const RecordedRequest& req) {
    if (req.target == "/tools") return json_reply(200, "[]");
    FakeReply r = json_reply(200, kVersion);
    r.body.front().wait_for = release;
    return r;
  };
  auto slow = std::async(std::launch::async, [] { return answer(daemon_version); });
  // The wait guarantees the first call is already held inside the server before the second one
  // starts.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The first call is still held by the server; the second one goes through on its own.
  auto quick = answer(detect_tools);
  ASSERT_TRUE(quick) << error_of(quick);
  EXPECT_EQ(*quick, json::array());
  // Opening the gate lets the held call finish; its result must still be a success.
  release->open();
  auto first = slow.get();
  ASSERT_TRUE(first) << error_of(first);
}

}  // namespace
}  // namespace lumox::commands
