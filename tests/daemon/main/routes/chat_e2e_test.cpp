// The chat reply stream of the real daemon, read by curl and by a raw socket, with one loopback
// fake standing in for the providers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/db/home_fixture.hpp"
#include "db/connection_cache.hpp"
#include "db/secrets_file.hpp"
#include "db/store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_providers.hpp"
#include "support/subprocess.hpp"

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
    std::vector<std::string> argv = {
        "curl", "-sN", "-X", "POST", "-H", "content-type: application/json", "-d", R"({"content":"hi"})"};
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

TEST_F(ChatStreamE2E, AModelFailingMidReplyStoresNothingAndARefusalIsStoredAsTheReply) {
  // The key for the OpenAI chat, stored as the settings screen stores it.
  ASSERT_TRUE(db::write_secrets("w", db::Secrets{std::nullopt, "sk-test-1", std::nullopt}).ok());
  const std::string failure = "an error was encountered while running the model";
  const std::string lines = test::ollama_stream({"Partial "});
  fake->script(test::kOllamaChatPath,
               test::ndjson_reply({test::FakeStep{lines.substr(0, lines.find('\n') + 1), nullptr, nullptr, {}},
                                   test::FakeStep{test::ollama_error_line(failure), nullptr, nullptr, {}}}));
  fake->script(test::kOpenAiPath,
               test::sse_reply(test::pieces(test::openai_refusal_stream({"I'm very sorry, but I ", "can't assist."}))));
  struct Case {
    const char* chat;
    const char* model;
    std::string stream;
    std::vector<db::Message> stored;
  };
  const Case cases[] = {
      {"c_ollama",
       "llama3",
       "event: token\ndata: Partial \n\nevent: error\ndata: " + failure + "\n\n",
       {{"user", "hi"}}},
      {"c_openai",
       "gpt-4o",
       "event: token\ndata: \n\nevent: token\ndata: I'm very sorry, but I \n\n"
       "event: token\ndata: can't assist.\n\nevent: done\ndata: \n\n",
       {{"user", "hi"}, {"assistant", "I'm very sorry, but I can't assist."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    make_chat(c.chat, c.model);
    auto r = curl_stream(c.chat);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_keep_alives(r.out), c.stream);
    EXPECT_EQ(messages(c.chat), c.stored);
  }
  EXPECT_EQ(fake->requests_to(test::kOpenAiPath).at(0).header("authorization"), "Bearer sk-test-1");
}

// A local model's blank reply stays in the chat, and the chat then moves to Claude: the Messages
// API refuses a text block with nothing but white space, so the blank turn must not reach it.
TEST_F(ChatStreamE2E, ABlankLocalReplyIsLeftOutOfTheAnthropicRequestAfterTheChatMovesToClaude) {
  ASSERT_TRUE(db::write_secrets("w", db::Secrets{"sk-ant-1", std::nullopt, std::nullopt}).ok());
  fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"\n\n"}))));
  fake->script(test::kAnthropicPath, test::sse_reply(test::pieces(test::anthropic_stream({"ok"}))));
  make_chat("c_1", "llama3");
  curl_stream("c_1");
  ASSERT_EQ(messages("c_1"), (std::vector<db::Message>{{"user", "hi"}, {"assistant", "\n\n"}}));

  auto moved = test::run_program({"curl", "-s", "-X", "PATCH", "-H", "content-type: application/json", "-d",
                                  R"({"model":"claude-x"})", daemon->base_url() + "/workspaces/w/chats/c_1"});
  ASSERT_EQ(moved.status, 0);
  auto r = curl_stream("c_1");
  EXPECT_EQ(without_keep_alives(r.out), "event: token\ndata: ok\n\nevent: done\ndata: \n\n");
  const auto sent = fake->requests_to(test::kAnthropicPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["messages"],
            nlohmann::json::parse(R"([{"content":"hi","role":"user"},{"content":"hi","role":"user"}])"));
  EXPECT_EQ(messages("c_1"),
            (std::vector<db::Message>{{"user", "hi"}, {"assistant", "\n\n"}, {"user", "hi"}, {"assistant", "ok"}}));
}

// OpenAI may report a failure mid-stream as a block named `error` whose data is the error object
// itself; the text before it is a cut-off reply and must not be stored as a whole one.
TEST_F(ChatStreamE2E, AnOpenAiBlockNamedErrorEndsTheStreamWithItsMessageAndStoresNothing) {
  ASSERT_TRUE(db::write_secrets("w", db::Secrets{std::nullopt, "sk-test-1", std::nullopt}).ok());
  const std::string chunk = test::openai_stream({"{\"city"});
  fake->script(test::kOpenAiPath,
               test::sse_reply(test::pieces(chunk.substr(0, chunk.find("\n\n", chunk.find("city")) + 2) +
                                            "event: error\ndata: {\"message\":\"The server had an error while "
                                            "processing your request.\",\"type\":\"server_error\"}\n\n" +
                                            chunk)));
  make_chat("c_1", "gpt-4o");
  auto r = curl_stream("c_1");
  EXPECT_EQ(without_keep_alives(r.out),
            "event: token\ndata: \n\nevent: token\ndata: {\"city\n\n"
            "event: error\ndata: The server had an error while processing your request.\n\n");
  EXPECT_EQ(messages("c_1"), (std::vector<db::Message>{{"user", "hi"}}));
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
  // The chunks of the body decoded so far, the terminating one left out.
  std::size_t chunks() const { return chunks_; }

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
      ++chunks_;
    }
  }

  int fd_;
  std::string raw_, head_, body_;
  bool have_head_ = false;
  bool chunked_ = false;
  std::size_t chunks_ = 0;
};

TEST_F(ChatStreamE2E, AnIdleStreamGetsKeepAliveCommentsUntilTheReplyComes) {
  auto go = std::make_shared<test::Gate>();
  auto reply = test::ndjson_reply(test::pieces(test::ollama_stream({"late"})));
  reply.body.front().wait_for = go;
  fake->script(test::kOllamaChatPath, reply);
  make_chat("c_1", "llama3");

  std::string body = R"({"content":"hi"})";
  int fd = test::send_raw(daemon->port(),
                          "POST /workspaces/w/chats/c_1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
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

// Waits for a condition with a deadline far beyond what any machine needs; true when it held.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A long reply that the provider sends in a burst reaches the client in few chunks, not one per
// token: a browser hands its page one read per chunk, and its cost per read grows with the stream.
// Whether the client reads at once or only after the provider has sent everything, the events it
// gets are all of them, in order.
TEST_F(ChatStreamE2E, ABurstOfTokensArrivesInFewChunksOrDataFramesHoweverTheClientReads) {
  constexpr int kTokens = 5000;
  std::vector<std::string> tokens;
  std::string events;
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back("w" + std::to_string(i) + " ");
    events += "event: token\ndata: " + tokens.back() + "\n\n";
  }
  events += "event: done\ndata: \n\n";
  const std::string request_body = R"({"content":"hi"})";

  int n = 0;
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the client reads after the provider has sent everything" : "the client reads at once");
    const std::string chat = "c_" + std::to_string(++n);
    make_chat(chat, "llama3");
    auto steps = test::pieces(test::ollama_stream(tokens), 16 * 1024);
    auto sent = std::make_shared<test::Gate>();
    steps.back().then_open = sent;
    fake->script(test::kOllamaChatPath, test::ndjson_reply(steps));

    int fd = test::send_raw(daemon->port(), "POST /workspaces/w/chats/" + chat +
                                                "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Content-Type: application/json\r\nContent-Length: " +
                                                std::to_string(request_body.size()) + "\r\n\r\n" + request_body);
    ASSERT_GE(fd, 0);
    StreamReader reader(fd);
    if (late) {
      ASSERT_TRUE(eventually([&] { return sent->is_open(); }));
    }
    const std::string& body = reader.until("event: done\ndata: \n\n");
    // Compared whole but reported by size: the text is 150 KB.
    const std::string got = without_keep_alives(body);
    EXPECT_EQ(got.size(), events.size());
    EXPECT_TRUE(got == events) << "the events differ from byte "
                               << std::mismatch(got.begin(), got.end(), events.begin(), events.end()).first -
                                      got.begin();
    // The provider's 16 KiB pieces hold about 150 tokens each; a chunk per token would be 5,001.
    EXPECT_LE(reader.chunks(), static_cast<std::size_t>(kTokens / 20)) << reader.chunks() << " chunks";
  }

  // Over HTTP/2 the same holds for data frames, as nghttp's log of the frames it received shows.
  make_chat("c_h2", "llama3");
  fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(tokens), 16 * 1024)));
  const auto body_file = home() / "request.json";
  std::ofstream(body_file) << request_body;
  auto r = test::run_program({"nghttp", "-v", "-d", body_file.string(), "-H", "content-type: application/json",
                              daemon->base_url() + "/workspaces/w/chats/c_h2/stream"});
  // The log breaks the body at every frame, so only its end is looked for; the reply arriving whole
  // over HTTP/2 is shown above, with curl.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("; END_STREAM", r.out.rfind("recv DATA frame")), std::string::npos);
  std::size_t frames = 0;
  for (std::size_t at = 0; (at = r.out.find("recv DATA frame", at)) != std::string::npos; ++at) ++frames;
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, static_cast<std::size_t>(kTokens / 20)) << frames << " data frames";
}

// What each open descriptor of the process refers to, for a failure message.
std::string descriptor_targets(pid_t pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  ::closedir(d);
  return out;
}

// The same reply over each protocol the daemon speaks on its port: HTTP/1.1 and cleartext HTTP/2
// with prior knowledge. Over both, the upstream transfer runs on the I/O thread of the client
// connection, so both hand-overs (and both ways of finding the client gone) are covered here.
struct Protocol {
  const char* name;
  const char* curl_flag;
  const char* version;  // as curl's %{http_version} writes it
};
constexpr Protocol kProtocols[] = {{"HTTP/1.1", "--http1.1", "1.1"}, {"h2c", "--http2-prior-knowledge", "2"}};

// How many descriptors the daemon holds besides its connections to the fake provider. libcurl
// keeps finished upstream connections for reuse, and how many it keeps depends on how the
// transfers happened to overlap, so those may outlast a stream without having leaked.
int descriptors_besides_upstream(pid_t pid, const std::string& upstream_url) {
  const int upstream_port = std::stoi(upstream_url.substr(upstream_url.rfind(':') + 1));
  std::set<std::string> upstream;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == upstream_port) upstream.insert("socket:[" + inode + "]");
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && upstream.count(std::string(target, static_cast<std::size_t>(len)))) continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(ChatStreamE2E, OverEitherProtocolTheReplyArrivesWholeAndAClientThatGoesAwayLeavesTheDaemonWhole) {
  // Enough tokens, cut across the provider's lines, that the reply takes many reads and writes.
  std::vector<std::string> tokens;
  std::string events, reply;
  for (int i = 0; i < 300; ++i) {
    tokens.push_back("t" + std::to_string(i) + (i % 7 == 6 ? "\n" : " "));
    reply += tokens.back();
    events += "event: token\ndata: t" + std::to_string(i) + (i % 7 == 6 ? "\ndata: \n\n" : " \n\n");
  }
  events += "event: done\ndata: \n\n";

  int n = 0;
  for (const Protocol& p : kProtocols) {
    SCOPED_TRACE(p.name);
    const std::string whole = "c_" + std::to_string(++n);
    const std::string warm = "c_" + std::to_string(++n);
    const std::string gone = "c_" + std::to_string(++n);
    for (const auto& id : {whole, warm, gone}) make_chat(id, "llama3");
    auto read_back = [&](const std::string& id) {
      auto r = test::run_program({"curl", "-s", p.curl_flag, daemon->base_url() + "/workspaces/w/chats/" + id});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      std::vector<db::Message> out;
      if (j.is_object() && j["messages"].is_array()) {
        for (const auto& m : j["messages"]) out.push_back({m.value("role", ""), m.value("content", "")});
      }
      return out;
    };

    fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(tokens), 61)));
    auto r = curl_stream(whole, {p.curl_flag, "-w", "%{http_version}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_keep_alives(r.out), events + p.version);
    EXPECT_EQ(read_back(whole), (std::vector<db::Message>{{"user", "hi"}, {"assistant", reply}}));

    // The daemon hands its connections to one I/O thread per core in turn, and each thread makes
    // its upstream client (and keeps its connections) when it first needs one: a stream on every
    // thread first, so that what is open afterwards is what a client that goes away must not add to.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"x"}))));
      EXPECT_EQ(without_keep_alives(curl_stream(warm, {p.curl_flag}).out),
                "event: token\ndata: x\n\nevent: done\ndata: \n\n");
    }
    const int before = descriptors_besides_upstream(daemon->pid(), fake->base_url());
    const std::string before_targets = descriptor_targets(daemon->pid());
    ASSERT_GT(before, 0);

    // The first token comes at once; the rest waits until the client has gone.
    auto rest = std::make_shared<test::Gate>();
    const std::string body = test::ollama_stream({"one ", "two ", "three"});
    const std::size_t first = body.find('\n') + 1;
    auto cut = test::ndjson_reply({});
    cut.body.push_back(test::FakeStep{body.substr(0, first), nullptr, nullptr, {}});
    cut.body.push_back(test::FakeStep{body.substr(first), rest, nullptr, {}});
    fake->script(test::kOllamaChatPath, cut);
    {
      test::Subprocess client(
          {"/usr/bin/curl", "-sN", p.curl_flag, "-X", "POST", "-H", "content-type: application/json", "-d",
           R"({"content":"hi"})", daemon->base_url() + "/workspaces/w/chats/" + gone + "/stream"},
          {});
      const std::string first_event = "event: token\ndata: one \n\n";
      EXPECT_TRUE(eventually([&] { return client.stdout_text().find(first_event) != std::string::npos; }))
          << client.stdout_text();
      client.stop();
    }
    rest->open();

    // The daemon learns that the client has gone at its next send: the delta whose send failed is
    // the last one stored. Had it learnt only after the reply ended, the whole reply is stored.
    EXPECT_TRUE(eventually([&] { return read_back(gone).size() == 2; }));
    auto stored = read_back(gone);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], (db::Message{"user", "hi"}));
    EXPECT_TRUE(stored[1].content == "one two " || stored[1].content == "one two three") << stored[1].content;
    EXPECT_EQ(stored[1].role, "assistant");
    auto health = test::run_program({"curl", "-s", p.curl_flag, daemon->base_url() + "/health"});
    EXPECT_EQ(health.out, "ok");
    EXPECT_TRUE(eventually([&] { return descriptors_besides_upstream(daemon->pid(), fake->base_url()) <= before; }))
        << before << " before:\n"
        << before_targets << "now:\n"
        << descriptor_targets(daemon->pid());
  }
}

}  // namespace
}  // namespace lumox::routes
