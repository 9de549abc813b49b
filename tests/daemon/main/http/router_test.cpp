/*
 * Drives the daemon's router, as the route table builds it, with requests made in memory and no
 * sockets, checking status, body and headers for each case. Every test sends through one shared
 * router: `make` turns a target into the request fields the router reads, and `header_or` turns a
 * missing header into a marker that can be compared as text. The cases pin down the order of
 * checks: Host before Origin, Origin before route lookup, preflights before path parameters and
 * the workspace guard, and the guard before the body's content type. `percent_decode`,
 * `error_response` and `json_reply` are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumox/build_info.hpp"
#include "lumox/text.hpp"
#include "main/http/router.hpp"
#include "main/routes/route_table.hpp"

namespace {

using lumox::http::Reply;
using lumox::http::Request;

// A function-local static, so it is built once on first use from a default `AppState`; every test
// then reaches the same router through a const reference and only calls `handle`.
const lumox::http::Router& router() {
  static const lumox::http::Router r = lumox::routes::make_router(lumox::AppState{});
  return r;
}

Request make(std::string method, std::string target, std::vector<lumox::http::Header> headers = {},
             std::string body = {}) {
  auto t = lumox::http::split_target(target);
  return Request{std::move(method),  std::move(t.path), std::move(t.query),
                 std::move(headers), std::move(body),   std::move(t.authority)};
}

std::string header_or(const Reply& r, const char* name, const char* absent = "<none>") {
  const std::string* v = r.header(name);
  return v ? *v : absent;
}

// Allow lists every method that has a route on the path, in route table order, and HEAD comes
// right after GET. For example, the chat path gives "GET,HEAD,PATCH,DELETE". Vary is only checked
// to be present here.
TEST(RouterMethods, AnswersAWrongMethodWithAnEmpty405AndThePathsAllowInRouteOrder) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/health", "GET,HEAD"},
      {"DELETE", "/workspaces/w/projects", "GET,HEAD,POST"},
      {"GET", "/workspaces/w/skills/s", "DELETE"},
      {"PUT", "/workspaces/w/chats/c", "GET,HEAD,PATCH,DELETE"},
      {"POST", "/workspaces/w/secrets", "GET,HEAD,PUT"},
      {"GET", "/workspaces/w/chats/c/stream", "POST"},
      {"POST", "/workspaces/w/projects/p/path", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = router().handle(make(c.method, c.path));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(header_or(r, "allow"), c.allow);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_or(r, "content-type"), "<none>");
    EXPECT_NE(r.header("vary"), nullptr);
  }
}

TEST(RouterPaths, MatchesTheRawPathExactlyAndAnswersEverythingElseWithAnEmpty404) {
  // Paths are compared raw, with no decoding or folding: "/%68ealth", "/Health" and a trailing
  // slash all miss. Even a 404 carries the full Vary value.
  for (const char* path :
       {"/health/", "/Health", "/nothing", "/%68ealth", "/tools/", "/", "/workspaces/w/projects/", "/workspaces/w"}) {
    SCOPED_TRACE(path);
    Reply r = router().handle(make("GET", path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_or(r, "content-type"), "<none>");
    EXPECT_EQ(header_or(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST(RouterPaths, StripsTheQueryAndReducesAnAbsoluteFormTargetToItsPath) {
  // Both the query and the scheme with its authority are dropped before matching, so all three
  // targets land on /health.
  for (const char* target : {"/health?x=1", "http://127.0.0.1:47821/health", "http://localhost/health?q"}) {
    SCOPED_TRACE(target);
    Reply r = router().handle(make("GET", target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
}

// HEAD keeps the GET reply's content type but sends no body.
TEST(RouterHealth, AnswersOkInPlainTextAndHeadWithHeadersOnly) {
  Reply get = router().handle(make("GET", "/health"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(header_or(get, "content-type"), "text/plain; charset=utf-8");
  Reply head = router().handle(make("HEAD", "/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header_or(head, "content-type"), "text/plain; charset=utf-8");
}

// The body is compared as one exact string, so key order and spacing matter, and both "version"
// and "core" must be `kVersion`.
TEST(RouterVersion, WritesTheExactIdentityAsJson) {
  Reply r = router().handle(make("GET", "/version"));
  EXPECT_EQ(r.status, 200);
  const std::string version(lumox::build_info::kVersion);
  EXPECT_EQ(r.body, R"({"name":"lumoxd","version":")" + version + R"(","core":")" + version + R"("})");
  EXPECT_EQ(header_or(r, "content-type"), "application/json");
}

TEST(RouterWorkspaceGuard, RefusesIdsThatAreNotOnePlainFolderNameBeforeTheBodyIsLookedAt) {
  // A workspace id that is empty, "." or "..", or that decodes to a slash or a NUL byte, gives
  // 400. "%2E%2E" and "%2e" are refused too, so the guard judges the decoded id.
  for (const char* path :
       {"/workspaces/../projects", "/workspaces/a%2Fb/projects", "/workspaces//projects", "/workspaces/%2E%2E/projects",
        "/workspaces/%00/projects", "/workspaces/./projects", "/workspaces/%2e/chats"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(router().handle(make("GET", path)).status, 400);
    // Without a content type the body step would say 415; the guard comes first.
    Reply post = router().handle(make("POST", path));
    EXPECT_EQ(post.status, 400);
    EXPECT_EQ(header_or(post, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(RouterPathParams, RefusesParametersThatDecodeToInvalidUtf8NamingTheParameter) {
  struct Case {
    const char* path;
    const char* body;
  };
  // The 400 message names the parameter that failed, in backticks; these three routes call theirs
  // ws, id and binary.
  const Case cases[] = {
      {"/workspaces/%FF/projects", "Invalid URL: Invalid UTF-8 in `ws`"},
      {"/workspaces/w/chats/%C3", "Invalid URL: Invalid UTF-8 in `id`"},
      {"/tools/%ED%A0%80", "Invalid URL: Invalid UTF-8 in `binary`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = router().handle(make("GET", c.path));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapesAndKeepsPlusSigns) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Malformed escapes ("%zz", a trailing "%", "%4") stay as written, '+' is not turned into a
  // space, and hex digits work in either case. "%00" yields a real NUL byte, which is why its
  // expected value is built with a length.
  const Case cases[] = {{"Acme%20Corp", "Acme Corp"},
                        {"a+b", "a+b"},
                        {"%zz", "%zz"},
                        {"100%", "100%"},
                        {"%4", "%4"},
                        {"%2f%2F", "//"},
                        {"%00", std::string(1, '\0')},
                        {"%E2%9C%93", "\xE2\x9C\x93"}};
  for (const auto& c : cases) EXPECT_EQ(lumox::percent_decode(c.in), c.out) << c.in;
}

TEST(RouterBody, RequiresAJsonContentTypeBeforeReadingTheBody) {
  struct Case {
    const char* content_type;  // nullptr: header absent
    bool passes;
  };
  // The match ignores case and any ";" parameters, and accepts a "+json" suffix.
  // "application/jsonx" fails, so this is not a prefix test.
  const Case cases[] = {
      {nullptr, false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/", false},
      {"json", false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+json;v=\"1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type ? c.content_type : "<none>");
    std::vector<lumox::http::Header> h;
    if (c.content_type) h.push_back({"content-type", c.content_type});
    // A body that the record refuses (422) keeps the request out of the handler, which would
    // otherwise create a project under the real HOME.
    Reply r = router().handle(make("POST", "/workspaces/w/projects", h, R"({})"));
    // A passing type only has to avoid 415; later steps such as the 422 may still refuse the
    // request.
    if (c.passes) {
      EXPECT_NE(r.status, 415);
    } else {
      EXPECT_EQ(r.status, 415);
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
  }
}

// Exactly `kBodyLimit` bytes get past the size step. One byte more gives 413 with a fixed message,
// whatever the handler would have done.
TEST(RouterBody, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const std::vector<lumox::http::Header> json{{"content-type", "application/json"}};
  Reply at_limit =
      router().handle(make("PUT", "/workspaces/w/secrets", json, std::string(lumox::http::kBodyLimit, ' ')));
  EXPECT_NE(at_limit.status, 413);
  Reply over =
      router().handle(make("PUT", "/workspaces/w/secrets", json, std::string(lumox::http::kBodyLimit + 1, ' ')));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(RouterCors, AllowsOnlyTheFrontEndOriginByteForByte) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The origin must match byte for byte. A trailing slash, an upper-case scheme or "null" gets no
  // allow-origin header, while Vary is set on every reply, for GET and OPTIONS alike.
  const Case cases[] = {{"lumox-app://localhost", true},   {"http://evil.example", false},   {"null", false},
                        {"lumox-app://localhost/", false}, {"LUMOX-APP://localhost", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "<none>");
    std::vector<lumox::http::Header> h;
    if (c.origin) h.push_back({"origin", c.origin});
    for (const char* method : {"GET", "OPTIONS"}) {
      Reply r = router().handle(make(method, "/health", h));
      EXPECT_EQ(header_or(r, "access-control-allow-origin"), c.allowed ? "lumox-app://localhost" : "<none>");
      EXPECT_EQ(header_or(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    }
  }
}

TEST(RouterCors, AnswersEveryPreflightItselfAndNamesTheAllowOfKnownPaths) {
  const std::vector<lumox::http::Header> h{{"origin", "lumox-app://localhost"},
                                           {"access-control-request-method", "POST"}};
  Reply known = router().handle(make("OPTIONS", "/workspaces/w/chats/c/stream", h));
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, "");
  EXPECT_EQ(header_or(known, "access-control-allow-methods"), "*");
  EXPECT_EQ(header_or(known, "access-control-allow-headers"), "*");
  EXPECT_EQ(header_or(known, "allow"), "POST");
  EXPECT_EQ(header_or(known, "content-type"), "<none>");
  // Preflights pass before the path parameters and the workspace check are looked at.
  for (const char* path : {"/nothing", "/workspaces/%FF/projects", "/workspaces/../projects"}) {
    Reply r = router().handle(make("OPTIONS", path));
    EXPECT_EQ(r.status, 200) << path;
    // The preflight answers 200 on any path. Allow appears only where the table knows the path, so
    // "/nothing" gets none.
    EXPECT_EQ(r.header("allow") != nullptr, std::string(path) != "/nothing") << path;
  }
}

TEST(RouterHost, ServesLoopbackNamesOnAnyPortAndRefusesEveryOtherHost) {
  struct Case {
    const char* host;
    bool served;
  };
  // Loopback names match without regard to case and with any numeric port, and "[::1]" counts. A
  // non-numeric port, a name that only starts with "localhost", or another 127 address gets 403.
  const Case cases[] = {{"127.0.0.1:47821", true}, {"localhost:8080", true}, {"localhost", true},
                        {"[::1]:47821", true},     {"LocalHost", true},      {"evil.example:47821", false},
                        {"evil.example", false},   {"127.0.0.2", false},     {"localhost.evil.example", false},
                        {"localhost:80x", false},  {"[::2]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Reply r = router().handle(make("GET", "/health", {{"host", c.host}}));
    if (c.served) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "forbidden host");
    }
  }
  // A request without any Host header is served.
  EXPECT_EQ(router().handle(make("GET", "/health")).status, 200);
}

TEST(RouterHost, RefusesASecondHostAndJudgesAnAbsoluteTargetByItsAuthority) {
  struct Case {
    const char* target;
    std::vector<lumox::http::Header> headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/health", {{"host", "127.0.0.1"}, {"host", "evil.example"}}, 400, "more than one host"},
      {"/health", {{"host", "evil.example"}, {"host", "127.0.0.1"}}, 400, "more than one host"},
      {"/health", {{"host", "127.0.0.1"}, {"host", "127.0.0.1"}}, 400, "more than one host"},
      {"http://evil.example/health", {{"host", "127.0.0.1"}}, 403, "forbidden host"},
      {"http://evil.example:47821/health?x", {}, 403, "forbidden host"},
      {"http://evil.example?x", {{"host", "localhost"}}, 403, "forbidden host"},
      {"http://127.0.0.1@evil.example/health", {{"host", "127.0.0.1"}}, 403, "forbidden host"},
      {"http:///health", {{"host", "127.0.0.1"}}, 403, "forbidden host"},
      {"http://localhost:47821/health", {{"host", "evil.example"}}, 200, "ok"},
      {"http://[::1]/health", {}, 200, "ok"},
  };
  for (const auto& c : cases) {
    // Only the last header's value goes into the trace label.
    SCOPED_TRACE(c.target + (c.headers.empty() ? std::string() : " host " + c.headers.back().value));
    Reply r = router().handle(make("GET", c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(RouterOrigin, RefusesEveryRequestButAPreflightFromAForeignOriginBeforeRouting) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<lumox::http::Header> headers;
    int status;
  };
  const std::vector<lumox::http::Header> evil{{"origin", "http://evil.example"}};
  const std::vector<lumox::http::Header> ours{{"origin", "lumox-app://localhost"}};
  // A foreign origin gets 403 before routes are looked up, so "/nothing" gives 403 rather than
  // 404. An empty origin, "null", or a second origin after ours is refused too. OPTIONS passes,
  // and so does a request with no Origin.
  const Case cases[] = {
      {"GET", "/tools/rm", evil, 403},
      {"GET", "/workspaces/w/projects", evil, 403},
      {"HEAD", "/health", evil, 403},
      {"POST", "/workspaces/w/projects", evil, 403},
      {"GET", "/nothing", evil, 403},
      {"GET", "/health", {{"origin", "null"}}, 403},
      {"GET", "/health", {{"origin", ""}}, 403},
      {"GET", "/health", {{"origin", "lumox-app://localhost"}, {"origin", "http://evil.example"}}, 403},
      {"OPTIONS", "/tools/rm", evil, 200},
      {"GET", "/health", ours, 200},
      {"GET", "/health", {}, 200},
      {"GET", "/nothing", ours, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.back().value));
    Reply r = router().handle(make(c.method, c.path, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_or(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    // A HEAD refusal keeps its empty body. Allow-origin is checked only in the one-origin cases.
    if (c.status == 403) {
      EXPECT_EQ(r.body, std::string(c.method) == "HEAD" ? "" : "forbidden origin");
      if (c.headers.size() == 1) {
        EXPECT_EQ(header_or(r, "access-control-allow-origin"), "<none>");
      }
    }
  }
  // The Host check comes first.
  Reply both = router().handle(make("GET", "/health", {{"host", "evil.example"}, evil[0]}));
  EXPECT_EQ(both.body, "forbidden host");
}

// Only the outermost context becomes the body; the wrapped cause's message is left out.
TEST(ErrorResponse, WritesTheOuterMessageAloneWithoutItsCauses) {
  Reply r = lumox::http::error_response(500, lumox::Error("No such file or directory").context("open sqlite"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open sqlite");
  EXPECT_EQ(header_or(r, "content-type"), "text/plain; charset=utf-8");
}

// When the JSON writer rejects a string that is not UTF-8, the reply becomes a plain-text 500
// carrying the writer's message. Only a fragment of that message is checked.
TEST(JsonReply, AnswersA500WithTheWritersMessageWhenTextIsNotUtf8) {
  nlohmann::ordered_json bad;
  bad["name"] = std::string("\xff");
  Reply r = lumox::http::json_reply(bad);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(header_or(r, "content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("invalid UTF-8"), std::string::npos) << r.body;
}

}  // namespace
