/*
 * Drives the daemon's outgoing HTTP client against a scripted local fake server and checks both
 * ways of using it. `start` streams a reply into a ResponseSink as a head, then chunks, then one
 * `on_end`. `fetch_blocking` returns the status and body or an error with a fixed message. The
 * recording sinks guard their fields with a mutex and wake waiters through a condition variable,
 * because callbacks arrive on the client's own thread while the test thread waits. Further tests
 * cover pausing, cancelling, timeouts, proxies, redirects, starting transfers from inside a server
 * handler, and whether the client gives back its threads and descriptors.
 */
#include "main/net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "main/http/router.hpp"
#include "main/http/server.hpp"
#include "support/fake_providers.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/resource_counts.hpp"

namespace lumox::net {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeStep;
using test::Gate;
using test::RecordedRequest;

// Collects what a transfer delivers and lets the test wait for its end.
class RecordingSink : public ResponseSink {
 public:
  // Counted so that an error status can be shown to have produced no head at all.
  void on_head(const ResponseHead& head) override {
    std::lock_guard lock(mu_);
    status = head.status;
    heads++;
  }
  // The notify lets `wait_body` wake as soon as enough bytes have arrived.
  void on_chunk(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    body.append(chunk);
    chunks++;
    cv_.notify_all();
  }
  // On success `error` stays empty, which the tests compare against "".
  void on_end(Result<void> outcome) override {
    std::lock_guard lock(mu_);
    ended = true;
    if (!outcome) error = outcome.error().message;
    cv_.notify_all();
  }
  void wait_end() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended; });
  }
  // Returning on `ended` as well keeps a failed or short transfer from hanging the test forever.
  void wait_body(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return body.size() >= n || ended; });
  }

  // Left public so that tests can lock `mu_` and read the fields directly.
  std::mutex mu_;
  std::condition_variable cv_;
  int status = 0;
  int heads = 0;
  int chunks = 0;
  std::string body;
  bool ended = false;
  std::string error;
};

std::shared_ptr<HttpClient> make_client() {
  auto c = HttpClient::create();
  EXPECT_TRUE(c.ok());
  return *c;
}

// The fake server sends the body as three pieces, and the sink sees them joined in order.
TEST(HttpClient, SendsHeadersInOrderWithTheBodyAndStreamsTheReply) {
  FakeHttpServer server([](const RecordedRequest&) {
    return FakeReply::with_body(200, "text/plain", {"one ", "two ", "three"});
  });
  auto client = make_client();
  auto sink = std::make_shared<RecordingSink>();
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/messages";
  req.headers = {{"x-api-key", "k1", true}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  req.body = R"({"a":1})";
  client->start(req, sink);
  sink->wait_end();

  EXPECT_EQ(sink->error, "");
  EXPECT_EQ(sink->status, 200);
  EXPECT_EQ(sink->body, "one two three");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/messages");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  std::vector<std::string> ours;
  // Only the three headers set here are compared, so headers the client adds itself, such as host
  // or content-length, do not disturb the order check.
  for (auto& n : got[0].header_names()) {
    if (n == "x-api-key" || n == "anthropic-version" || n == "content-type") ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"x-api-key", "anthropic-version", "content-type"}));
  EXPECT_FALSE(got[0].has_header("expect"));
  EXPECT_FALSE(got[0].has_header("user-agent"));
}

TEST(HttpClient, ErrorStatusesFailBeforeTheBodyWithTheStatusText) {
  struct Case {
    int status;
    std::string text;
  };
  // The message uses the standard reason phrase for the code, not the server's own "Whatever The
  // Server Says". 4xx codes read "client error" and 5xx codes "server error". 599 has no standard
  // phrase and shows "<unknown status code>". Such failures reach the sink only through `on_end`,
  // with no head and no body.
  for (const Case& c : {Case{401, "HTTP status client error (401 Unauthorized) for url ("},
                        Case{404, "HTTP status client error (404 Not Found) for url ("},
                        Case{503, "HTTP status server error (503 Service Unavailable) for url ("},
                        Case{599, "HTTP status server error (599 <unknown status code>) for url ("}}) {
    FakeHttpServer server([&](const RecordedRequest&) {
      FakeReply r = FakeReply::with_body(c.status, "application/json", {R"({"error":"x"})"});
      r.reason = "Whatever The Server Says";
      return r;
    });
    auto client = make_client();
    auto sink = std::make_shared<RecordingSink>();
    std::string url = server.base_url() + "/api/chat";
    client->start(Request{"POST", url, {}, "{}"}, sink);
    sink->wait_end();
    EXPECT_EQ(sink->error, c.text + url + ")") << c.status;
    EXPECT_EQ(sink->heads, 0);
    EXPECT_EQ(sink->body, "");
  }
}

TEST(HttpClient, AnErrorStatusIsAnOrdinaryReplyWhenTheRequestAsksForIt) {
  FakeHttpServer server(
      [](const RecordedRequest&) { return FakeReply::with_body(500, "application/json", {R"({"models":[]})"}); });
  auto client = make_client();
  Request req{"GET", server.base_url() + "/api/tags", {}, ""};
  // With this switch off, the 500 and its body come back as an ordinary successful result.
  req.fail_on_error_status = false;
  auto r = client->fetch_blocking(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"models":[]})");
}

TEST(HttpClient, ARefusedConnectionIsASendError) {
  auto client = make_client();
  // `free_port` supplies a port with no listener, so the connect is refused.
  std::string url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/api/chat";
  auto r = client->fetch_blocking(Request{"POST", url, {}, "{}"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "error sending request for url (" + url + ")");
}

TEST(HttpClient, RefusesControlBytesInHeadersAndBadUrlsWithoutSending) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::with_body(200, "text/plain", {"x"}); });
  auto client = make_client();
  for (std::string value :
       {std::string("key\r\nx-evil: 1"), std::string("key\n"), std::string("a\0b", 3), std::string("k\x7f")}) {
    Request req{"POST", server.base_url() + "/v1/messages", {{"x-api-key", value, true}}, "{}"};
    auto r = client->fetch_blocking(req);
    ASSERT_FALSE(r.ok());
    // CR, LF, NUL and DEL in a header value each fail locally. An unparsable URL fails with the
    // same message, and the request count of zero below confirms that nothing reached the server.
    EXPECT_EQ(r.error().message, "builder error");
  }
  auto bad = client->fetch_blocking(Request{"GET", "not a url", {}, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "builder error");
  EXPECT_EQ(server.request_count(), 0u);

  // A tab is a legal header character and goes through.
  auto ok = client->fetch_blocking(Request{"GET", server.base_url() + "/", {{"x-note", "a\tb"}}, ""});
  EXPECT_TRUE(ok.ok());
}

// `cut` makes the fake server stop before the body's declared end, tried with chunked framing and
// with length framing. The bytes already received still reach the sink, and the end then carries a
// body error.
TEST(HttpClient, ABodyCutBeforeItsEndIsABodyError) {
  for (auto framing : {FakeReply::Framing::Chunked, FakeReply::Framing::Length}) {
    FakeHttpServer server([&](const RecordedRequest&) {
      FakeReply r = FakeReply::with_body(200, "text/event-stream", {"data: {}\n\n"});
      r.framing = framing;
      r.cut = true;
      return r;
    });
    auto client = make_client();
    auto sink = std::make_shared<RecordingSink>();
    client->start(Request{"POST", server.base_url() + "/v1/messages", {}, "{}"}, sink);
    sink->wait_end();
    EXPECT_EQ(sink->error, "request or response body error");
    EXPECT_EQ(sink->body, "data: {}\n\n");
  }
}

// A sink that pauses its transfer after every chunk and lets the test resume it.
class PausingSink : public RecordingSink {
 public:
  void on_chunk(std::string_view chunk) override {
    // Pausing before the chunk is recorded keeps the test from resuming ahead of the pause.
    transfer->pause();
    RecordingSink::on_chunk(chunk);
  }
  // Set from the handle that `start` returns, so that `on_chunk` can pause its own transfer.
  std::shared_ptr<Transfer> transfer;
};

TEST(HttpClient, APausedTransferDeliversNothingUntilResumed) {
  auto go = std::make_shared<Gate>();
  auto second_sent = std::make_shared<Gate>();
  FakeHttpServer server([&](const RecordedRequest&) {
    FakeReply r = FakeReply::with_body(200, "text/plain", {});
    r.body.push_back(FakeStep{"first", go, nullptr, {}});
    r.body.push_back(FakeStep{"second", nullptr, second_sent, {}});
    return r;
  });
  auto client = make_client();
  auto sink = std::make_shared<PausingSink>();
  // The server holds its first chunk until the handle is in the sink.
  sink->transfer = client->start(Request{"GET", server.base_url() + "/", {}, ""}, sink);
  go->open();

  sink->wait_body(5);
  std::atomic<bool> never{false};
  // Once the server has written the second chunk, a body still reading "first" and not yet ended
  // shows that the pause held.
  second_sent->wait(never);
  {
    std::lock_guard lock(sink->mu_);
    EXPECT_EQ(sink->body, "first");
    EXPECT_FALSE(sink->ended);
  }
  // The first resume lets "second" in (5 + 6 = 11 bytes). The sink pauses again on that chunk, so
  // a second resume is needed before the end can be delivered.
  sink->transfer->resume();
  sink->wait_body(11);
  sink->transfer->resume();
  sink->wait_end();
  EXPECT_EQ(sink->body, "firstsecond");
  EXPECT_EQ(sink->error, "");
}

// Records chunks and the ends of reads in order. Its first chunk holds the client until the
// server has written the next one, so that libcurl finds that one ready on its next look and
// reads it within the same step.
class ReadBoundarySink : public RecordingSink {
 public:
  void on_chunk(std::string_view chunk) override {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      events.emplace_back(chunk);
      first = events.size() == 1;
    }
    // The first chunk opens `first_seen`, which lets the server write "second", then blocks until
    // it is written. The next read therefore finds it already waiting.
    if (first) {
      first_seen->open();
      std::atomic<bool> never{false};
      second_written->wait(never);
    }
    RecordingSink::on_chunk(chunk);
  }
  // "|" marks where the client announces the end of one read's chunks.
  void on_chunks_end() override {
    std::lock_guard lock(mu_);
    events.emplace_back("|");
  }
  std::shared_ptr<Gate> first_seen = std::make_shared<Gate>();
  std::shared_ptr<Gate> second_written = std::make_shared<Gate>();
  std::vector<std::string> events;
};

// A busy upstream is read many times in one step: each read's chunks are announced as over
// before the next read's arrive, so that what was read is handed on without waiting for the step.
TEST(HttpClient, TheChunksOfEachReadAreAnnouncedBeforeTheNextReadsArrive) {
  auto sink = std::make_shared<ReadBoundarySink>();
  FakeHttpServer server([&](const RecordedRequest&) {
    FakeReply r = FakeReply::with_body(200, "text/plain", {});
    r.body.push_back(FakeStep{"first", nullptr, nullptr, {}});
    r.body.push_back(FakeStep{"second", sink->first_seen, sink->second_written, {}});
    return r;
  });
  auto client = make_client();
  client->start(Request{"GET", server.base_url() + "/", {}, ""}, sink);
  sink->wait_end();
  EXPECT_EQ(sink->error, "");
  EXPECT_EQ(sink->body, "firstsecond");
  std::lock_guard lock(sink->mu_);
  // The first four events must be first, |, second, | — each read's chunks followed by its own end
  // marker.
  ASSERT_GE(sink->events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sink->events.begin(), sink->events.begin() + 4),
            (std::vector<std::string>{"first", "|", "second", "|"}));
  // No end without a chunk before it.
  for (std::size_t i = 1; i < sink->events.size(); ++i) {
    // Two markers side by side would be an end announced for a read that delivered no chunk.
    EXPECT_FALSE(sink->events[i] == "|" && sink->events[i - 1] == "|") << i;
  }
}

// `hang` keeps the reply open after its body. After `cancel`, the server goes idle and the sink
// never receives `on_end`.
TEST(HttpClient, ACancelledTransferEndsWithoutCallingBack) {
  FakeHttpServer server([](const RecordedRequest&) {
    FakeReply r = FakeReply::with_body(200, "text/plain", {"x"});
    r.hang = true;
    return r;
  });
  auto client = make_client();
  auto sink = std::make_shared<RecordingSink>();
  auto t = client->start(Request{"GET", server.base_url() + "/", {}, ""}, sink);
  sink->wait_body(1);
  t->cancel();
  server.wait_idle();
  EXPECT_FALSE(sink->ended);
}

TEST(HttpClient, LoopbackRequestsNeverUseAProxyFromTheEnvironment) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::with_body(200, "text/plain", {"direct"}); });
  // Both proxy variables point at a port with no listener, so the "direct" body proves the
  // loopback request bypassed them.
  std::string dead = "http://127.0.0.1:" + std::to_string(test::free_port());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  auto client = make_client();
  auto r = client->fetch_blocking(Request{"GET", server.base_url() + "/api/tags", {}, ""});
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.target == "/elsewhere") return FakeReply::with_body(200, "text/plain", {"moved"});
    FakeReply r = FakeReply::with_body(302, "text/plain", {"see"});
    r.headers.emplace_back("location", "/elsewhere");
    return r;
  });
  auto client = make_client();
  auto r = client->fetch_blocking(Request{"GET", server.base_url() + "/", {}, ""});
  ASSERT_TRUE(r.ok());
  // The 302 comes back as is, and the server saw one request, so "/elsewhere" was never fetched.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.request_count(), 1u);
}

// A handler on the blocking pool starts its transfers on the loop of the connection it serves,
// and a loop starts many transfers a few at a time: every one of a burst must still start and end.
TEST(HttpClient, ABurstOfTransfersOnAServerLoopAllStartAndEnd) {
  constexpr int kBurst = 23;  // several turns of starts, the last one short
  FakeHttpServer upstream([](const RecordedRequest& req) {
    return FakeReply::with_body(200, "text/plain", {req.target, "|end"});
  });
  auto client = make_client();
  std::vector<http::Route> routes;
  routes.push_back(
      {"GET", "/burst", http::Input::none, [&](const AppState&, const http::PathParams&, http::Request&) {
         std::vector<std::shared_ptr<RecordingSink>> sinks;
         for (int i = 0; i < kBurst; ++i) {
           sinks.push_back(std::make_shared<RecordingSink>());
           (void)client->start(Request{"GET", upstream.base_url() + "/" + std::to_string(i), {}, ""}, sinks.back());
         }
         int good = 0;
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         for (int i = 0; i < kBurst; ++i) {
           RecordingSink& sink = *sinks[static_cast<std::size_t>(i)];
           std::unique_lock lock(sink.mu_);
           // `wait_until` returns false only when the deadline passes with the transfer still
           // unfinished.
           if (!sink.cv_.wait_until(lock, deadline, [&] { return sink.ended; })) break;
           if (sink.error.empty() && sink.body == "/" + std::to_string(i) + "|end") ++good;
         }
         return http::text_reply(200, std::to_string(good) + " of " + std::to_string(kBurst));
       }});
  auto router = std::make_shared<const http::Router>(AppState{}, std::move(routes));
  http::Runtime runtime;
  auto bound = http::Listener::bind(runtime, 0);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto listener = std::move(bound).value();
  listener->serve(router);
  auto reply = test::raw_request(listener->local_port(), test::get_request("/burst"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(kBurst) + " of " + std::to_string(kBurst));
  // The runtime is stopped before the listener is destroyed, the same order the server tests use
  // in their teardown.
  runtime.stop();
  listener.reset();
}

}  // namespace
}  // namespace lumox::net

namespace lumox::net {
namespace {

// The option sets a 300 ms total limit. "/body" sends a head and one event, then hangs, so the
// limit strikes during the body and gives a body error. "/no-head" blocks before replying, so the
// limit strikes before any head and gives a send error naming the URL.
TEST(HttpClient, TheTotalTimeOutEndsAReplyBeforeOrDuringItsBody) {
  auto release = std::make_shared<Gate>();
  FakeHttpServer server([&](const RecordedRequest& req) {
    if (req.target == "/no-head") {
      std::atomic<bool> never{false};
      release->wait(never);
    }
    FakeReply r = FakeReply::with_body(200, "text/event-stream", {"data: {}\n\n"});
    r.hang = true;
    return r;
  });
  auto c = HttpClient::create(ClientOptions{std::chrono::milliseconds(300)});
  ASSERT_TRUE(c.ok());
  auto during = (*c)->fetch_blocking(Request{"GET", server.base_url() + "/body", {}, ""});
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message, "request or response body error");

  std::string url = server.base_url() + "/no-head";
  auto before = (*c)->fetch_blocking(Request{"GET", url, {}, ""});
  // Opening the gate lets the blocked server handler return, so the fake server can shut down.
  release->open();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message, "error sending request for url (" + url + ")");
}

// Threads and descriptors are counted before and after, around sixty transfers started at once.
TEST(HttpClient, ManyTransfersAtOnceAllEndAndTheClientGivesBackItsThreadsAndDescriptors) {
  const std::size_t threads = lumox::test::threads();
  const std::size_t descriptors = lumox::test::descriptors();
  {
    FakeHttpServer server([](const RecordedRequest& req) {
      return FakeReply::with_body(200, "text/plain", {req.target, "|end"});
    });
    auto created = HttpClient::create(ClientOptions{std::chrono::seconds(60), 4});
    ASSERT_TRUE(created.ok());
    auto client = std::move(*created);
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (int i = 0; i < 60; ++i) {
      sinks.push_back(std::make_shared<RecordingSink>());
      (void)client->start(Request{"GET", server.base_url() + "/" + std::to_string(i), {}, ""}, sinks.back());
    }
    for (int i = 0; i < 60; ++i) {
      sinks[static_cast<std::size_t>(i)]->wait_end();
      EXPECT_EQ(sinks[static_cast<std::size_t>(i)]->body, "/" + std::to_string(i) + "|end");
      EXPECT_EQ(sinks[static_cast<std::size_t>(i)]->error, "");
    }
    // The client is dropped and the server left idle before counting, so only what the client
    // failed to give back would show as a difference.
    client.reset();
    server.wait_idle();
  }
  EXPECT_EQ(lumox::test::threads(), threads);
  EXPECT_EQ(lumox::test::descriptors(), descriptors);
}

}  // namespace
}  // namespace lumox::net
