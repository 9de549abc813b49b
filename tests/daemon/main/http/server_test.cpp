// The HTTP/1.1 serving on a real loopback socket, with routes of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lumox/sealed_text.hpp"
#include "main/http/router.hpp"
#include "main/http/server.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace lumox::http;
using lumox::test::raw_request;
using lumox::test::RawConnection;

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// A stream body that hands out the test's pieces one by one and records cancellation.
struct ScriptedStream : StreamBody {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> script;
  std::function<void(std::optional<std::string>)> pending;
  bool cancelled = false;

  void next(std::function<void(std::optional<std::string>)> deliver) override {
    std::unique_lock l(m);
    if (!script.empty()) {
      auto piece = script.front();
      script.erase(script.begin());
      l.unlock();
      deliver(piece);
      return;
    }
    pending = std::move(deliver);
  }
  void cancel() override {
    std::lock_guard l(m);
    // A producer drops its delivery once cancelled, as a real one does.
    pending = nullptr;
    cancelled = true;
    cv.notify_all();
  }
  void push(std::optional<std::string> piece) {
    std::unique_lock l(m);
    if (pending) {
      auto d = std::move(pending);
      pending = nullptr;
      l.unlock();
      d(piece);
      return;
    }
    script.push_back(piece);
  }
  void wait_cancelled() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return cancelled; });
  }
};

// A stream body that hands over several pieces at once, then ends.
struct BatchedStream : StreamBody {
  std::atomic<int> asked{0};
  void next(std::function<void(std::optional<std::string>)> deliver) override { deliver(std::nullopt); }
  void next_pieces(std::function<void(std::optional<Pieces>)> deliver) override {
    if (asked++ == 0) return deliver(Pieces{"event: a\n\n", "", "event: bc\n\n"});
    deliver(std::nullopt);
  }
  void cancel() override {}
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = std::make_shared<ScriptedStream>();
    std::vector<Route> routes;
    routes.push_back({"GET", "/health", Input::none,
                      [](const lumox::AppState&, const PathParams&, Request&) { return text_reply(200, "ok"); }});
    routes.push_back({"POST", "/echo", Input::json_body, [](const lumox::AppState&, const PathParams&, Request& r) {
                        return text_reply(200, std::to_string(r.body.size()));
                      }});
    routes.push_back({"GET", "/block", Input::none, [this](const lumox::AppState&, const PathParams&, Request&) {
                        gate.wait();
                        return text_reply(200, "released");
                      }});
    routes.push_back({"POST", "/stream", Input::json_body, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return event_stream_reply(stream, KeepAlive{std::chrono::milliseconds(20), ":\n\n"});
                      }});
    routes.push_back({"GET", "/batched", Input::none, [](const lumox::AppState&, const PathParams&, Request&) {
                        return event_stream_reply(std::make_shared<BatchedStream>());
                      }});
    routes.push_back({"GET", "/kept", Input::none, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return json_text_reply(lumox::Result<std::shared_ptr<const std::string>>(kept));
                      }});
    routes.push_back({"GET", "/sealed", Input::none, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return json_text_reply(lumox::Result<std::shared_ptr<const lumox::SealedText>>(sealed));
                      }});
    routes.push_back({"GET", "/plain", Input::none, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return json_text_reply(lumox::Result<std::shared_ptr<const std::string>>(
                            std::shared_ptr<const std::string>(sealed, &sealed->text)));
                      }});
    Route ready_route{"GET", "/ready", Input::none, [](const lumox::AppState&, const PathParams&, Request&) {
                        return text_reply(200, "from the pool");
                      }};
    ready_route.ready = [this](const lumox::AppState&, const PathParams&) -> std::optional<Reply> {
      if (!ready_answers.load()) return std::nullopt;
      return text_reply(200, "on the spot");
    };
    routes.push_back(std::move(ready_route));
    router = std::make_shared<const Router>(lumox::AppState{}, std::move(routes));
    runtime = std::make_unique<Runtime>();
    auto bound = Listener::bind(*runtime, 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener = std::move(bound).value();
    port = listener->local_port();
    listener->serve(router);
  }
  void TearDown() override {
    gate.release();
    runtime->stop();
    listener.reset();
    runtime.reset();
  }

  Gate gate;
  std::atomic<bool> ready_answers{true};
  std::shared_ptr<ScriptedStream> stream;
  // A large kept body, sent from where it is kept.
  std::shared_ptr<const std::string> kept = [] {
    std::string text = "[";
    for (int i = 0; i < 40000; ++i) text += (i ? "," : "") + std::to_string(i);
    return std::make_shared<const std::string>(text + "]");
  }();
  // The same bytes with a sealed memory file, sent from the file; larger than a socket's buffer.
  std::shared_ptr<const lumox::SealedText> sealed = [this] {
    std::string text = *kept;
    while (text.size() < 3 * 1024 * 1024) text += *kept;
    return lumox::seal_text(text, true);
  }();
  std::shared_ptr<const Router> router;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Listener> listener;
  int port = 0;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string chunked_post(const std::string& path, std::size_t total) {
  std::string req =
      "POST " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t piece = 65536;
  for (std::size_t sent = 0; sent < total; sent += piece) {
    std::size_t n = std::min(piece, total - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    req += size + std::string(n, ' ') + "\r\n";
  }
  return req + "0\r\n\r\n";
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderOnOneConnection) {
  RawConnection c(port);
  c.send(lumox::test::get_request("/health") + post("/echo", "{}") + lumox::test::get_request("/nothing"));
  auto a = c.read_response();
  auto b = c.read_response();
  auto d = c.read_response();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "ok");
  EXPECT_EQ(b->body, "2");
  EXPECT_EQ(d->status, 404);
}

TEST_F(ServerTest, ReducesAnAbsoluteFormTargetToItsPath) {
  auto r = raw_request(port, "GET http://127.0.0.1/health?x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, AcceptsABodyOfExactlyTheLimitByLengthAndByChunks) {
  auto by_length = raw_request(port, post("/echo", std::string(kBodyLimit, ' ')));
  ASSERT_TRUE(by_length);
  EXPECT_EQ(by_length->body, std::to_string(kBodyLimit));
  auto by_chunks = raw_request(port, chunked_post("/echo", kBodyLimit));
  ASSERT_TRUE(by_chunks);
  EXPECT_EQ(by_chunks->body, std::to_string(kBodyLimit));
}

TEST_F(ServerTest, RefusesOneByteOverTheLimitByLengthAndByChunks) {
  for (const std::string& req :
       {post("/echo", std::string(kBodyLimit + 1, ' ')), chunked_post("/echo", kBodyLimit + 1)}) {
    auto r = raw_request(port, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST_F(ServerTest, SendsContinueBeforeReadingAnAcceptedBodyAndNotForAnOversizedOne) {
  RawConnection c(port);
  c.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_NE(c.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue\r\n"), std::string::npos);
  c.send("{}");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2");

  RawConnection big(port);
  big.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kBodyLimit + 1) + "\r\nExpect: 100-continue\r\n\r\n");
  std::string head = big.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 413", 0), 0u) << head;
}

TEST_F(ServerTest, AnswersARejectionWithoutReadingTheBodyAndStillDeliversTheReply) {
  // 415 comes before the body is read; the unread body must not reset the reply away.
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
      std::string(100000, 'x');
  auto r = raw_request(port, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
}

TEST_F(ServerTest, KeepsServingWhileEveryIoThreadWouldBeBusyWithBlockingHandlers) {
  const int blockers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < blockers; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    held.back()->send(lumox::test::get_request("/block"));
  }
  gate.wait_for_waiters(blockers);
  auto r = raw_request(port, lumox::test::get_request("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  gate.release();
  for (auto& c : held) {
    auto done = c->read_response();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "released");
  }
}

TEST_F(ServerTest, StreamsPiecesAsChunksWithKeepAliveFramesWhileIdle) {
  RawConnection c(port);
  c.send(post("/stream", "{}"));
  std::string got = c.read_until("\r\n\r\n");
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(got.find("transfer-encoding: chunked"), std::string::npos);
  stream->push(std::string("event: token\ndata: a\n\n"));
  got = c.read_until("data: a\n\n\r\n");
  // Nothing else is produced for a while: the idle line carries the keep-alive frame.
  got = c.read_until("3\r\n:\n\n\r\n");
  EXPECT_NE(got.find("3\r\n:\n\n\r\n"), std::string::npos);
  stream->push(std::nullopt);
  got = c.read_until("0\r\n\r\n");
  EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos);
  // The connection outlives the stream and answers the next request.
  c.send(lumox::test::get_request("/health"));
  EXPECT_NE(c.read_until("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  // The server lets the ended stream go; waiting for that also keeps the teardown from stopping
  // the server while the connection's task is still finishing, which would leave it behind.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stream.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stream.use_count(), 1);
}

// Pieces handed over together go out in one write as one chunk (an empty one adds nothing), over
// both protocols: a client pays for every chunk it is handed.
TEST_F(ServerTest, PiecesHandedOverTogetherGoOutAsOneChunk) {
  RawConnection c(port);
  c.send(lumox::test::get_request("/batched"));
  std::string got = c.read_until("0\r\n\r\n");
  const auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got;
  EXPECT_EQ(got.substr(body + 4), "15\r\nevent: a\n\nevent: bc\n\n\r\n0\r\n\r\n");

  auto h2 = lumox::test::run_program(
      {"curl", "-s", "--http2-prior-knowledge", "http://127.0.0.1:" + std::to_string(port) + "/batched"});
  EXPECT_EQ(h2.out, "event: a\n\nevent: bc\n\n");
}

// The body of a stream reply without the keep-alive frames that a slow machine lets in.
std::string without_keep_alives(std::string body) {
  for (std::size_t at; (at = body.find(":\n\n")) != std::string::npos;) body.erase(at, 3);
  return body;
}

// A stream is chunked, so the connection needs no close to end it: requests sent behind a stream
// (pipelined, or the next one of a client that reuses its connection) are answered on the same
// connection, and only a client that asks for the close gets it.
TEST_F(ServerTest, KeepsTheConnectionAfterAStreamForTheRequestsBehindIt) {
  RawConnection c(port);
  c.send(post("/stream", "{}") + lumox::test::get_request("/batched") + lumox::test::get_request("/health"));
  // The stream's pieces come from another thread once its head is out, as a chat task's do.
  c.read_until("\r\n\r\n");
  stream->push(std::string("data: a\n\n"));
  stream->push(std::nullopt);
  auto first = c.read_response();
  auto second = c.read_response();
  auto third = c.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->header("connection"), std::nullopt);
  EXPECT_EQ(without_keep_alives(first->body), "data: a\n\n");
  EXPECT_EQ(second->header("connection"), std::nullopt);
  EXPECT_EQ(second->body, "event: a\n\nevent: bc\n\n");
  EXPECT_EQ(third->body, "ok");

  RawConnection closing(port);
  closing.send(lumox::test::get_request("/batched", "Connection: close\r\n") + lumox::test::get_request("/health"));
  auto last = closing.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_EQ(last->body, "event: a\n\nevent: bc\n\n");
  EXPECT_FALSE(closing.read_response());

  // curl reuses its connection for the second stream: it connects once.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/batched";
  auto reused = lumox::test::run_program(
      {"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", url, url});
  EXPECT_EQ(reused.out, "1 0 ");
}

TEST_F(ServerTest, CancelsTheStreamWhenThePeerGoesAway) {
  {
    RawConnection c(port);
    c.send(post("/stream", "{}"));
    c.read_until("\r\n\r\n");
  }
  stream->wait_cancelled();
  auto r = raw_request(port, lumox::test::get_request("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// HTTP/2 clients (curl with prior knowledge) get the same answers through the same router.
TEST_F(ServerTest, ServesCleartextHttp2WithTheSameRepliesAsHttp1) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto ok =
      lumox::test::run_program({"curl", "-s", "--http2-prior-knowledge", base + "/health", "-w", " %{http_version}"});
  EXPECT_EQ(ok.out, "ok 2");
  auto wrong = lumox::test::run_program({"curl", "-si", "--http2-prior-knowledge", "-X", "DELETE", base + "/health"});
  EXPECT_EQ(wrong.out.rfind("HTTP/2 405", 0), 0u) << wrong.out;
  EXPECT_NE(wrong.out.find("allow: GET,HEAD\r\n"), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("vary: origin, access-control-request-method, access-control-request-headers"),
            std::string::npos);
  auto evil = lumox::test::run_program(
      {"curl", "-s", "--http2-prior-knowledge", "-H", "Host: evil.example", base + "/health", "-w", " %{http_code}"});
  EXPECT_EQ(evil.out, "forbidden host 403");
  auto echo = lumox::test::run_program({"curl", "-s", "--http2-prior-knowledge", "-H", "content-type: application/json",
                                        "--data-binary", "{\"a\":1}", base + "/echo"});
  EXPECT_EQ(echo.out, "7");
}

TEST_F(ServerTest, AnswersFromARoutesReadyStepOverBothProtocolsAndFromItsHandlerWhenItDeclines) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ready";
  for (bool answers : {true, false}) {
    ready_answers = answers;
    const std::string want = answers ? "on the spot" : "from the pool";
    RawConnection c(port);
    c.send(lumox::test::get_request("/ready") + lumox::test::get_request("/ready"));
    for (int i = 0; i < 2; ++i) {
      auto got = c.read_response();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, want);
      EXPECT_EQ(got->header("vary"), "origin, access-control-request-method, access-control-request-headers");
    }
    EXPECT_EQ(lumox::test::run_program({"curl", "-s", "--http2-prior-knowledge", url}).out, want);
  }
}

// A GET of `target`, a HEAD of it and a GET of /health, sent at once on one kept-alive connection,
// and their three replies.
struct KeptAliveReplies {
  std::optional<lumox::test::RawResponse> got, head, after;
};
KeptAliveReplies get_head_and_health(int port, const std::string& target) {
  RawConnection c(port);
  c.send(lumox::test::get_request(target) + "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
         lumox::test::get_request("/health"));
  KeptAliveReplies r;
  r.got = c.read_response();
  if (r.got) r.head = c.read_response(/*head_request=*/true);
  if (r.head) r.after = c.read_response();
  return r;
}

TEST_F(ServerTest, SendsAKeptBodyWholeOverBothProtocolsAndItsLengthOnHead) {
  for (int round = 0; round < 3; ++round) {
    auto [got, head, after] = get_head_and_health(port, "/kept");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == *kept);
    EXPECT_EQ(*got->header("content-type"), "application/json");
    EXPECT_EQ(*got->header("content-length"), std::to_string(kept->size()));
    ASSERT_TRUE(head);
    EXPECT_EQ(*head->header("content-length"), std::to_string(kept->size()));
    EXPECT_EQ(head->body, "");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "ok");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kept";
  auto h2 = lumox::test::run_program({"curl", "-s", "--http2-prior-knowledge", url});
  EXPECT_TRUE(h2.out == *kept);
}

// Everything one request on a fresh connection gets back, byte for byte, read through a receive
// buffer of `window` bytes taken `piece` bytes at a time, so that the server often finds no room.
std::string whole_reply(int port, const std::string& target, int window, std::size_t piece) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = lumox::test::get_request(target, "Connection: close\r\n");
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  std::string buffer(piece, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(ServerTest, ABodyWithASealedFileGoesOutAsTheSameBytesAsFromMemoryAlsoToASlowReader) {
  // The same text without its file, answered from memory: the reference.
  ASSERT_TRUE(sealed->file);
  const std::string from_memory = whole_reply(port, "/plain", 1 << 20, 65536);
  ASSERT_GT(from_memory.size(), sealed->text.size());
  EXPECT_EQ(from_memory.compare(from_memory.size() - sealed->text.size(), std::string::npos, sealed->text), 0);
  EXPECT_TRUE(whole_reply(port, "/sealed", 1 << 20, 65536) == from_memory);
  EXPECT_TRUE(whole_reply(port, "/sealed", 4096, 1000) == from_memory);

  // Kept alive: the reply, a HEAD and the next request on the same connection.
  auto [got, head, after] = get_head_and_health(port, "/sealed");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == sealed->text);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->header("content-length"), std::to_string(sealed->text.size()));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");

  // Over HTTP/2 the body goes from memory.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sealed";
  auto h2 = lumox::test::run_program({"curl", "-s", "--http2-prior-knowledge", url});
  EXPECT_TRUE(h2.out == sealed->text);
}

TEST_F(ServerTest, StreamsAReplyOverHttp2) {
  stream->push(std::string("data: a\n\n"));
  stream->push(std::string("data: b\n\n"));
  stream->push(std::nullopt);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = lumox::test::run_program({"curl", "-sN", "--http2-prior-knowledge", "-H", "content-type: application/json",
                                     "--data-binary", "{}", base + "/stream"});
  EXPECT_EQ(r.status, 0);
  // Keep-alive frames may come between the pieces on a slow machine; the pieces come in order.
  std::string pieces;
  for (std::size_t at = 0; (at = r.out.find("data: ", at)) != std::string::npos; at += 6) pieces += r.out[at + 6];
  EXPECT_EQ(pieces, "ab") << r.out;
}

// h2load sends its first hundred requests together with the preface, before it can have read the
// server's settings: each of them is answered, none refused.
TEST_F(ServerTest, AnswersAHundredHttp2StreamsOpenedBeforeTheSettingsArrive) {
  auto r = lumox::test::run_program(
      {"h2load", "-n", "300", "-c", "1", "-m", "100", "http://127.0.0.1:" + std::to_string(port) + "/health"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("requests: 300 total, 300 started, 300 done, 300 succeeded, 0 failed, 0 errored"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status codes: 300 2xx"), std::string::npos) << r.out;
}

TEST_F(ServerTest, EndsOnlyTheConnectionWhosePrefaceOrFramesAreBroken) {
  for (const std::string& bad :
       {std::string("PRI * HTTP/2.0\r\n\r\nXXgarbage"),
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\xff\xff\xff\xff\xff\xff", 33)}) {
    RawConnection c(port);
    c.send(bad);
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto r = raw_request(port, lumox::test::get_request("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
