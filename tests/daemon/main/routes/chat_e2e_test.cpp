// The chat reply stream of the real daemon, read by curl and by a raw socket, with one loopback
// fake standing in for the providers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "daemon/db/home_fixture.hpp"
#include "db/connection_cache.hpp"
#include "db/store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_providers.hpp"

namespace lumox::routes {
namespace {

class ChatStreamE2E : public db::testing::TempHomeTest {
 protected:
  void SetUp() override {
#ifndef LUMOX_TEST_SEAMS
    GTEST_SKIP() << "needs a build with test seams to reach the fake providers";
#endif
    TempHomeTest::SetUp();
    fake = std::make_unique<test::FakeProviders>();
    daemon = std::make_unique<test::DaemonProcess>(std::map<std::string, std::string>{
        {"HOME", home().string()},
        {"LUMOX_TEST_OLLAMA_URL", fake->base_url()},
        {"LUMOX_TEST_ANTHROPIC_URL", fake->base_url()},
        {"LUMOX_TEST_OPENAI_URL", fake->base_url()},
        {"LUMOX_TEST_KEEPALIVE_MS", "100"},
        {"ANTHROPIC_API_KEY", ""},
        {"OPENAI_API_KEY", ""},
    });
    ASSERT_TRUE(daemon->running());
  }

  void TearDown() override {
    if (!fake) return;
    daemon.reset();
    fake.reset();
    TempHomeTest::TearDown();
  }

  // Chats are stored straight into the workspace database, which the daemon opens on first use.
  void make_chat(const std::string& id, const std::string& model) {
    db::ConnectionCache cache;
    auto db = cache.open("w");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db::insert_chat(**db, id, std::nullopt, model, 1700000000).ok());
  }

  std::vector<db::Message> messages(const std::string& id) {
    db::ConnectionCache cache;
    auto db = cache.open("w");
    EXPECT_TRUE(db.ok());
    auto chat = db::get_chat_with_messages(**db, id);
    EXPECT_TRUE(chat.ok() && chat->has_value());
    return chat.ok() && chat->has_value() ? (*chat)->messages : std::vector<db::Message>{};
  }

  test::ProgramResult curl_stream(const std::string& chat, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sN", "-X", "POST", "-H", "content-type: application/json",
                                     "-d", R"({"content":"hi"})"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(daemon->base_url() + "/workspaces/w/chats/" + chat + "/stream");
    return test::run_program(argv);
  }

  std::unique_ptr<test::FakeProviders> fake;
  std::unique_ptr<test::DaemonProcess> daemon;
};

// The stream without its keep-alive comments, which come every 100 ms here and so may fall between
// any two events on a slow machine.
std::string without_keep_alives(const std::string& stream) {
  std::string out;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t end = stream.find("\n\n", at);
    end = end == std::string::npos ? stream.size() : end + 2;
    if (stream.compare(at, end - at, ":\n\n") != 0) out.append(stream, at, end - at);
    at = end;
  }
  return out;
}

TEST_F(ChatStreamE2E, CurlReadsTheTokensOfALocalChatThenDoneAndBothTurnsAreStored) {
  fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"Hel", "lo\nyou"}))));
  make_chat("c_1", "llama3");
  auto r = curl_stream("c_1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_keep_alives(r.out),
            "event: token\ndata: Hel\n\n"
            "event: token\ndata: lo\ndata: you\n\n"
            "event: done\ndata: \n\n");
  EXPECT_EQ(messages("c_1"), (std::vector<db::Message>{{"user", "hi"}, {"assistant", "Hello\nyou"}}));
}

TEST_F(ChatStreamE2E, AClaudeChatWithoutAKeyPrintsExactlyOneError) {
  make_chat("c_1", "claude-x");
  auto r = curl_stream("c_1");
  EXPECT_EQ(without_keep_alives(r.out), "event: error\ndata: No Anthropic API key. Add one in Settings.\n\n");
  EXPECT_EQ(messages("c_1"), (std::vector<db::Message>{{"user", "hi"}}));
  EXPECT_EQ(fake->server().request_count(), 0u);
}

TEST_F(ChatStreamE2E, TheStreamCarriesTheFrontEndsOriginAndItsHeaders) {
  fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"x"}))));
  make_chat("c_1", "llama3");
  auto r = curl_stream("c_1", {"-i", "-H", "Origin: lumox-app://localhost"});
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("content-type: text/event-stream\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cache-control: no-cache\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("access-control-allow-origin: lumox-app://localhost\r\n"), std::string::npos) << r.out;
}

// Reads a streamed reply from a raw socket, undoing chunked framing when the head asks for it.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}
  ~StreamReader() { ::close(fd_); }

  // Reads until the decoded body holds `needle` or the peer closes; gives the body so far.
  const std::string& until(const std::string& needle) {
    char buf[4096];
    for (;;) {
      decode();
      if (body_.find(needle) != std::string::npos) return body_;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return body_;
      raw_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& head() const { return head_; }

 private:
  void decode() {
    if (!have_head_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      have_head_ = true;
      chunked_ = head_.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) return;
    }
  }

  int fd_;
  std::string raw_, head_, body_;
  bool have_head_ = false;
  bool chunked_ = false;
};

TEST_F(ChatStreamE2E, AnIdleStreamGetsKeepAliveCommentsUntilTheReplyComes) {
  auto go = std::make_shared<test::Gate>();
  auto reply = test::ndjson_reply(test::pieces(test::ollama_stream({"late"})));
  reply.body.front().wait_for = go;
  fake->script(test::kOllamaChatPath, reply);
  make_chat("c_1", "llama3");

  std::string body = R"({"content":"hi"})";
  int fd = test::send_raw(daemon->port(), "POST /workspaces/w/chats/c_1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_GE(fd, 0);
  StreamReader reader(fd);
  // Two comments in a row show that the count restarts after each one.
  const std::string& idle = reader.until(":\n\n:\n\n");
  EXPECT_NE(idle.find(":\n\n:\n\n"), std::string::npos);
  EXPECT_EQ(idle.find("event:"), std::string::npos);
  go->open();
  const std::string& all = reader.until("event: done\ndata: \n\n");
  EXPECT_NE(all.find(":\n\nevent: token\ndata: late\n\n"), std::string::npos) << all;
  const std::string done = "event: done\ndata: \n\n";
  ASSERT_GE(all.size(), done.size());
  EXPECT_EQ(all.substr(all.size() - done.size()), done);
}

}  // namespace
}  // namespace lumox::routes
