// Clients that misbehave, against the real listener with short deadlines: whatever a client
// does, every descriptor it cost the server comes back and the server goes on answering.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "main/http/router.hpp"
#include "main/http/server.hpp"
#include "support/raw_http.hpp"
#include "support/resource_counts.hpp"

namespace {

using namespace lumox::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any step a test takes on a busy machine, far beyond the server's deadlines.
constexpr auto kPatience = 20s;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A blocking client socket with bounded waits.
class Client {
 public:
  // A `receive_buffer` other than 0 makes the socket's receive buffer that small, so that a client
  // that never reads stops the server's writes soon.
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `needle` has arrived; false when the peer closed or the wait ran out first.
  bool read_until(std::string_view needle) {
    const auto end = Clock::now() + kPatience;
    while (got_.find(needle) == std::string::npos) {
      if (!read_some(end)) return false;
    }
    return true;
  }
  // True once the server has closed the connection, within `wait`.
  bool closed_by_server(
      std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
    const auto end = Clock::now() + wait;
    while (read_some(end)) {
    }
    return closed_;
  }
  const std::string& received() const { return got_; }
  // Takes the first `n` bytes received, waiting for them; nullopt when they do not come.
  std::optional<std::string> take(std::size_t n) {
    const auto end = Clock::now() + kPatience;
    while (got_.size() < n) {
      if (!read_some(end)) return std::nullopt;
    }
    std::string out = got_.substr(0, n);
    got_.erase(0, n);
    return out;
  }

 private:
  bool read_some(Clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;  // end of stream or reset
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// A reply stream that never produces anything; it only notes that it was cancelled.
struct SilentStream : StreamBody {
  std::mutex m;
  bool cancelled = false;
  void next(std::function<void(std::optional<std::string>)>) override {}
  void cancel() override {
    std::lock_guard l(m);
    cancelled = true;
  }
};

// A reply stream that always has a large piece ready; it notes that it was cancelled.
struct FloodStream : StreamBody {
  std::mutex m;
  bool cancelled = false;
  void next(std::function<void(std::optional<std::string>)> deliver) override { deliver(std::string(64 * 1024, 'x')); }
  void cancel() override {
    std::lock_guard l(m);
    cancelled = true;
  }
};

// One HTTP/2 frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// A header field as an HPACK literal that is not indexed, without Huffman coding (short texts).
std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

std::string post_headers_without_end(std::uint32_t stream) {
  std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/echo") +
                      literal(":authority", "127.0.0.1") + literal("content-type", "application/json");
  return frame(0x1, 0x4, stream, block);  // END_HEADERS, no END_STREAM
}

const std::string kEmptySettings = frame(0x4, 0, 0, "");

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::uint32_t be(std::string_view bytes) {
  std::uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::optional<Frame> read_frame(Client& c) {
  auto head = c.take(9);
  if (!head) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>((*head)[3]);
  f.flags = static_cast<std::uint8_t>((*head)[4]);
  f.stream = be(std::string_view(*head).substr(5)) & 0x7fffffff;
  auto payload = c.take(be(std::string_view(*head).substr(0, 3)));
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  return f;
}

// Reads frames until one of the type arrives for the stream; nullopt when the connection ends.
std::optional<Frame> read_frame_of(Client& c, std::uint8_t type, std::uint32_t stream) {
  while (auto f = read_frame(c)) {
    if (f->type == type && f->stream == stream) return f;
  }
  return std::nullopt;
}

// Opens an HTTP/2 connection and settles the settings both ways; gives the server's.
std::map<std::uint16_t, std::uint32_t> open_http2(Client& c) {
  c.send(std::string(kPreface) + kEmptySettings);
  std::map<std::uint16_t, std::uint32_t> settings;
  std::optional<Frame> f;
  while ((f = read_frame(c)) && !(f->type == 0x4 && !(f->flags & 0x1))) {
  }
  if (!f) return settings;
  for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
    settings[static_cast<std::uint16_t>(be(f->payload.substr(at, 2)))] = be(f->payload.substr(at + 2, 4));
  }
  c.send(frame(0x4, 0x1, 0, ""));  // ACK
  return settings;
}

std::string get_headers(const std::string& path, std::uint32_t stream) {
  std::string block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", path) +
                      literal(":authority", "127.0.0.1");
  return frame(0x1, 0x5, stream, block);  // END_HEADERS | END_STREAM
}

std::string get_health_headers(std::uint32_t stream) {
  std::string block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health") +
                      literal(":authority", "127.0.0.1");
  return frame(0x1, 0x5, stream, block);  // END_HEADERS | END_STREAM
}

class Misbehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = std::make_shared<SilentStream>();
    flood = std::make_shared<FloodStream>();
    std::vector<Route> routes;
    routes.push_back({"GET", "/health", Input::none,
                      [](const lumox::AppState&, const PathParams&, Request&) { return text_reply(200, "ok"); }});
    routes.push_back({"POST", "/echo", Input::json_body, [](const lumox::AppState&, const PathParams&, Request& r) {
                        return text_reply(200, std::to_string(r.body.size()));
                      }});
    routes.push_back({"POST", "/stream", Input::json_body, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return event_stream_reply(stream, KeepAlive{std::chrono::milliseconds(50), ":\n\n"});
                      }});
    routes.push_back({"GET", "/big", Input::none, [](const lumox::AppState&, const PathParams&, Request&) {
                        return text_reply(200, std::string(kBigBody, 'b'));
                      }});
    routes.push_back({"GET", "/flood", Input::none, [this](const lumox::AppState&, const PathParams&, Request&) {
                        return event_stream_reply(flood, KeepAlive{std::chrono::milliseconds(50), ":\n\n"});
                      }});
    router = std::make_shared<const Router>(lumox::AppState{}, std::move(routes));
    runtime = std::make_unique<Runtime>();
    auto bound = Listener::bind(*runtime, 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener = std::move(bound).value();
    port = listener->local_port();
    listener->serve(router, Deadlines{300ms, 300ms, 300ms, 300ms, 300ms});
    // Every I/O context makes its reactor's descriptors on its first connection, so each gets
    // some before counting. These are closed by the server (the idle deadline), which closes its
    // socket before the client can see the end: nothing of theirs is left in the count.
    std::vector<std::unique_ptr<Client>> warm;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()) + 2; ++i)
      warm.push_back(std::make_unique<Client>(port));
    for (auto& c : warm) ASSERT_TRUE(c->closed_by_server());
    warm.clear();
    baseline = static_cast<int>(lumox::test::descriptors());
  }
  void TearDown() override {
    runtime->stop();
    listener.reset();
    runtime.reset();
  }

  bool health_answers() {
    auto r = lumox::test::raw_request(port, lumox::test::get_request("/health"));
    return r && r->body == "ok";
  }

  // Waits until at least `n` descriptors are open.
  bool descriptors_reach(int n) {
    const auto end = Clock::now() + kPatience;
    while (static_cast<int>(lumox::test::descriptors()) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until the count of open descriptors is back to the baseline (plus the test's own that
  // are still open); gives the last count.
  int settle(int own = 0) {
    const auto end = Clock::now() + kPatience;
    int n = static_cast<int>(lumox::test::descriptors());
    while (n != baseline + own && Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      n = static_cast<int>(lumox::test::descriptors());
    }
    return n;
  }

  // More than the socket buffers of both ends hold, so that a client that never reads stops it.
  static constexpr std::size_t kBigBody = 16 * 1024 * 1024;

  std::shared_ptr<SilentStream> stream;
  std::shared_ptr<FloodStream> flood;
  std::shared_ptr<const Router> router;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Listener> listener;
  int port = 0;
  int baseline = 0;
};

TEST_F(Misbehaviour, EveryDescriptorComesBackAndHealthAnswers) {
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
    // The client waits for the server to end the connection (a deadline) before it closes.
    bool server_closes;
  };
  const Case cases[] = {
      {"connect and close", [](Client&) {}, false},
      {"a prefix of the HTTP/2 preface, then close", [](Client& c) { c.send("P"); }, false},
      {"the HTTP/2 preface, then close", [](Client& c) { c.send(kPreface); }, false},
      {"half a request head, then close", [](Client& c) { c.send("GET /health HTTP/1.1\r\nHo"); }, false},
      {"silence", [](Client&) {}, true},
      {"half a request head, then silence", [](Client& c) { c.send("GET /health HTTP/1.1\r\nHost: 127"); }, true},
      {"a head trickled a byte at a time",
       [](Client& c) {
         const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
         c.send(head);
         for (int i = 0; i < 2000 && !c.closed_by_server(50ms); ++i) c.send("a");
       },
       true},
      {"a body trickled a byte at a time",
       [](Client& c) {
         c.send(
             "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000\r\n\r\n");
         for (int i = 0; i < 2000 && !c.closed_by_server(50ms); ++i) c.send(" ");
       },
       true},
      {"an idle keep-alive connection",
       [](Client& c) {
         c.send(lumox::test::get_request("/health"));
         EXPECT_TRUE(c.read_until("\r\n\r\nok"));
       },
       true},
      {"an early reply, then neither the body nor a close",
       [](Client& c) {
         c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
         EXPECT_TRUE(c.read_until("HTTP/1.1 415"));
       },
       true},
      {"a huge announced length on a route that reads no body",
       [](Client& c) {
         c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000000\r\n\r\n");
         EXPECT_TRUE(c.read_until("\r\n\r\nok"));
       },
       true},
      {"a huge announced length on a route that reads one",
       [](Client& c) {
         c.send(
             "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000000000\r\n\r\n");
         EXPECT_TRUE(c.read_until("HTTP/1.1 413"));
       },
       true},
      {"an abandoned reply stream",
       [](Client& c) {
         c.send(
             "POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
         EXPECT_TRUE(c.read_until("text/event-stream"));
       },
       false},
      {"the HTTP/2 preface and settings, then silence",
       [](Client& c) { c.send(std::string(kPreface) + kEmptySettings); }, true},
      {"an HTTP/2 request that never sends its body",
       [](Client& c) { c.send(std::string(kPreface) + kEmptySettings + post_headers_without_end(1)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(port);
      c.act(client);
      if (c.server_closes) {
        EXPECT_TRUE(client.closed_by_server()) << client.received();
      }
    }
    EXPECT_EQ(settle(), baseline);
    EXPECT_TRUE(health_answers());
  }
  std::lock_guard l(stream->m);
  EXPECT_TRUE(stream->cancelled);
}

// A client that asks and then never reads what it is sent: once the server's writes make no
// progress for the write deadline, its connection ends while the client still holds its end, a
// reply stream is cancelled as when the client leaves, and the server goes on answering.
TEST_F(Misbehaviour, AClientThatNeverReadsLosesItsConnectionAfterTheWriteDeadline) {
  // HTTP/2 settings that open the stream window as far as it goes, and the same for the connection:
  // the server's writes then stop in the socket, not at the window.
  const std::string wide = frame(0x4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));
  const std::string wide_window = frame(0x8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
  struct Case {
    const char* name;
    std::string bytes;
    bool streams;  // the reply is the flooding stream, which must be cancelled
  };
  const Case cases[] = {
      {"a large reply", lumox::test::get_request("/big"), false},
      {"two large replies asked for at once", lumox::test::get_request("/big") + lumox::test::get_request("/big"),
       false},
      {"a reply stream", lumox::test::get_request("/flood"), true},
      {"a large HTTP/2 reply held at the window", std::string(kPreface) + kEmptySettings + get_headers("/big", 1),
       false},
      {"a large HTTP/2 reply with the window open", std::string(kPreface) + wide + wide_window + get_headers("/big", 1),
       false},
      {"an HTTP/2 reply stream held at the window", std::string(kPreface) + kEmptySettings + get_headers("/flood", 1),
       true},
      {"an HTTP/2 reply stream with the window open",
       std::string(kPreface) + wide + wide_window + get_headers("/flood", 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(flood->m);
      flood->cancelled = false;
    }
    {
      Client client(port, 4096);
      client.send(c.bytes);
      // The server holds the connection (its descriptor and the client's are open), then only the
      // client's own descriptor is left while it still holds its end.
      ASSERT_TRUE(descriptors_reach(baseline + 2));
      EXPECT_EQ(settle(1), baseline + 1);
      EXPECT_TRUE(health_answers());
    }
    EXPECT_EQ(settle(), baseline);
    if (c.streams) {
      std::lock_guard l(flood->m);
      EXPECT_TRUE(flood->cancelled);
    }
  }
}

TEST_F(Misbehaviour, AReplyStreamOutlivesEveryDeadline) {
  {
    Client client(port);
    client.send(
        "POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(client.read_until("text/event-stream"));
    // Keep-alive frames every 50 ms; the connection stays up well past the 300 ms read deadlines.
    std::string frames;
    for (int i = 0; i < 20; ++i) frames += "3\r\n:\n\n\r\n";
    EXPECT_TRUE(client.read_until(frames));
    EXPECT_FALSE(client.closed_by_server(0ms));
  }
  // The client has gone: the server ends the stream and lets its connection go. Waiting for that
  // also keeps the teardown from stopping the server while the stream is still open.
  EXPECT_EQ(settle(), baseline);
}

// A header block can name one entry of the compression table again and again with a byte each:
// the server stops gathering past the limit it advertises, resets that stream and goes on.
TEST_F(Misbehaviour, Http2BoundsTheDecodedHeaderListAndTheOpenStreams) {
  Client c(port);
  auto settings = open_http2(c);
  EXPECT_EQ(settings[0x6], 65536u);  // SETTINGS_MAX_HEADER_LIST_SIZE
  EXPECT_EQ(settings[0x3], 100u);    // SETTINGS_MAX_CONCURRENT_STREAMS

  // "x-big" with 4,000 bytes, added to the table (literal with incremental indexing; the value's
  // length 4,000 as an HPACK integer with a 7-bit prefix), then named by its index 62 a hundred
  // times: about 400 KB of headers from about 4 KB on the wire.
  std::string block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health") +
                      literal(":authority", "127.0.0.1");
  block += std::string("\x40\x05x-big\x7f\xa1\x1e") + std::string(4000, 'a');
  block += std::string(100, '\xbe');
  c.send(frame(0x1, 0x5, 1, block));
  auto reset = read_frame_of(c, 0x3, 1);
  ASSERT_TRUE(reset) << "stream 1 was not reset";

  // The connection still serves, and the table entry is still there for later blocks.
  c.send(get_health_headers(3));
  auto answer = read_frame_of(c, 0x1, 3);
  ASSERT_TRUE(answer) << "stream 3 was not answered";

  // Streams waiting for their bodies: the one past the acknowledged number is refused, by a
  // reset of that stream or (what the library does) by ending the connection as faulty.
  const std::uint32_t last = 5 + 2 * 100;
  for (std::uint32_t id = 5; id <= last; id += 2) c.send(post_headers_without_end(id));
  bool refused = false;
  while (auto f = read_frame(c)) {
    if ((f->type == 0x3 && f->stream == last) || f->type == 0x7) {
      refused = true;
      if (f->type == 0x7) {
        EXPECT_EQ(be(f->payload.substr(0, 4)), last - 2);  // the last stream taken
      }
      break;
    }
  }
  EXPECT_TRUE(refused) << "the hundred and first stream was not refused";
}

}  // namespace
