#include "main/chat/stream_task.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "support/fake_providers.hpp"
#include "support/ports.hpp"

namespace lumox::chat {
namespace {

using test::FakeProviders;
using test::FakeReply;
using test::FakeStep;
using test::Gate;

// Stands in for the workspace database: records each stored reply and lets a test wait for one.
struct StoredReplies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> rows;

  ReplyStore store() {
    return [this](const std::string& chat, const std::string& content) -> Result<void> {
      std::lock_guard lock(mu);
      rows.emplace_back(chat, content);
      cv.notify_all();
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> wait_one() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !rows.empty(); });
    return rows;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return rows.size();
  }
};

std::optional<Event> take_event(EventChannel& ch) {
  std::promise<std::optional<Event>> p;
  auto f = p.get_future();
  ch.receive([&](std::optional<Event> e) { p.set_value(std::move(e)); });
  return f.get();
}

std::vector<Event> drain(EventChannel& ch) {
  std::vector<Event> out;
  while (auto e = take_event(ch)) out.push_back(std::move(*e));
  return out;
}

std::vector<Event> tokens_then(const std::vector<std::string>& tokens, Event last) {
  std::vector<Event> out;
  for (const auto& t : tokens) out.push_back({"token", t});
  out.push_back(std::move(last));
  return out;
}

class ChatStreamTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = net::HttpClient::create();
    ASSERT_TRUE(c.ok());
    http = *c;
    endpoints.anthropic = fake.base_url();
    endpoints.openai = fake.base_url();
    endpoints.ollama = fake.base_url();
  }

  // Runs one task for the model and gives back the channel it sends on.
  std::shared_ptr<EventChannel> run(const std::string& model, std::vector<Message> history = {{"user", "hi"}}) {
    auto ch = EventChannel::make();
    ChatTaskInputs in;
    in.model = model;
    in.workspace = "w1";
    in.history = std::move(history);
    in.chat_id = "c_1";
    in.system_prompt = "P";
    in.http = http;
    in.events = EventSender(ch);
    in.store = stored.store();
    in.resolve_key = [this](const std::string& ws, std::string_view provider) -> std::optional<std::string> {
      EXPECT_EQ(ws, "w1");
      auto it = keys.find(std::string(provider));
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    in.endpoints = endpoints;
    chat_stream_task(std::move(in));
    return ch;
  }

  FakeProviders fake;
  std::shared_ptr<net::HttpClient> http;
  Endpoints endpoints;
  std::map<std::string, std::string> keys = {{"anthropic", "sk-ant-1"}, {"openai", "sk-oa-1"}};
  StoredReplies stored;
};

const std::vector<std::string> kReplyTokens = {"Hel", "lo\nthere", " 🎉"};

TEST_F(ChatStreamTask, EachProviderStreamsTokensStoresTheReplyThenSendsDone) {
  fake.script(test::kAnthropicPath, test::sse_reply(test::pieces(test::anthropic_stream(kReplyTokens))));
  fake.script(test::kOpenAiPath, test::sse_reply(test::pieces(test::openai_stream(kReplyTokens))));
  fake.script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(kReplyTokens))));

  struct Case {
    std::string model;
    std::string path;
    std::vector<std::string> tokens;
  };
  std::vector<std::string> openai_tokens = {""};
  openai_tokens.insert(openai_tokens.end(), kReplyTokens.begin(), kReplyTokens.end());
  const Case cases[] = {{"anthropic/claude-x", test::kAnthropicPath, kReplyTokens},
                        {"gpt-4o", test::kOpenAiPath, openai_tokens},
                        {"llama3", test::kOllamaChatPath, kReplyTokens}};
  for (const auto& c : cases) {
    stored.rows.clear();
    auto ch = run(c.model);
    EXPECT_EQ(drain(*ch), tokens_then(c.tokens, {"done", ""})) << c.model;
    ASSERT_EQ(stored.count(), 1u);
    EXPECT_EQ(stored.rows[0], (std::pair<std::string, std::string>{"c_1", "Hello\nthere 🎉"}));
  }

  auto a = fake.requests_to(test::kAnthropicPath).at(0);
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.body, anthropic_body("claude-x", {{"user", "hi"}}, "P"));
  EXPECT_EQ(a.header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(a.header("anthropic-version"), "2023-06-01");
  auto names = a.header_names();
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("x-api-key"), pos("anthropic-version"));
  EXPECT_LT(pos("anthropic-version"), pos("content-type"));
  EXPECT_LT(pos("content-type"), static_cast<long>(names.size()));

  auto o = fake.requests_to(test::kOpenAiPath).at(0);
  EXPECT_EQ(o.body, R"({"messages":[{"content":"P","role":"system"},{"content":"hi","role":"user"}],)"
                    R"("model":"gpt-4o","stream":true})");
  EXPECT_EQ(o.header("authorization"), "Bearer sk-oa-1");
  names = o.header_names();
  EXPECT_LT(pos("authorization"), pos("content-type"));

  auto l = fake.requests_to(test::kOllamaChatPath).at(0);
  EXPECT_EQ(l.body, R"({"model":"llama3","messages":[{"role":"system","content":"P"},{"role":"user","content":"hi"}],)"
                    R"("stream":true})");
  EXPECT_EQ(l.header("content-type"), "application/json");
  EXPECT_FALSE(l.has_header("authorization"));
}

TEST_F(ChatStreamTask, WithoutAKeySendsOneErrorAndNoRequest) {
  keys.clear();
  for (auto [model, text] : {std::pair{"claude-x", kNoAnthropicKey}, std::pair{"o3-mini", kNoOpenAiKey}}) {
    auto ch = run(model);
    EXPECT_EQ(drain(*ch), (std::vector<Event>{{"error", std::string(text)}})) << model;
  }
  EXPECT_EQ(fake.server().request_count(), 0u);
  EXPECT_EQ(stored.count(), 0u);
}

// The body of a stream up to and including the event that carries the token "a".
std::string through_first_token(const std::string& body) {
  return body.substr(0, body.find("\n\n", body.find(R"("a")")) + 2);
}

TEST_F(ChatStreamTask, FailuresBecomeOneErrorAndStoreNothing) {
  struct Case {
    const char* name;
    std::string model;
    std::string path;
    FakeReply reply;
    std::vector<Event> events;
  };
  const std::string url = fake.base_url();
  const std::string body_error = "request or response body error";
  auto cut = test::sse_reply(test::pieces(through_first_token(test::anthropic_stream({"a", "b"})) + "event: con"));
  cut.cut = true;
  std::string nd = test::ollama_stream({"a", "b"});
  auto cut_ollama = test::ndjson_reply(test::pieces(nd.substr(0, nd.find('\n') + 5)));
  cut_ollama.cut = true;
  std::vector<Case> cases = {
      {"401",
       "claude-x",
       test::kAnthropicPath,
       test::status_reply(401, "Unauthorized"),
       {{"error", "HTTP status client error (401 Unauthorized) for url (" + url + "/v1/messages)"}}},
      {"503",
       "gpt-4o",
       test::kOpenAiPath,
       test::status_reply(503, "Service Unavailable"),
       {{"error", "HTTP status server error (503 Service Unavailable) for url (" + url + "/v1/chat/completions)"}}},
      {"cut event stream", "claude-x", test::kAnthropicPath, cut, {{"token", "a"}, {"error", body_error}}},
      {"cut ndjson", "llama3", test::kOllamaChatPath, cut_ollama, {{"token", "a"}, {"error", body_error}}},
      {"anthropic error in stream",
       "claude-x",
       test::kAnthropicPath,
       test::sse_reply(test::pieces(through_first_token(test::anthropic_stream({"a", "b"})) +
                                    test::anthropic_error_event("Overloaded") + test::anthropic_stream({"c"}))),
       {{"token", "a"}, {"error", "Overloaded"}}},
      {"ollama model failure after content",
       "llama3",
       test::kOllamaChatPath,
       test::ndjson_reply(test::pieces(nd.substr(0, nd.find('\n') + 1) +
                                       test::ollama_error_line("an error was encountered while running the model"))),
       {{"token", "a"}, {"error", "an error was encountered while running the model"}}},
      {"openai error in stream",
       "gpt-4o",
       test::kOpenAiPath,
       test::sse_reply(test::pieces(test::openai_error_chunk("Rate limit reached") + test::openai_stream({"x"}))),
       {{"error", "Rate limit reached"}}},
  };
  for (auto& c : cases) {
    fake.script(c.path, c.reply);
    auto ch = run(c.model);
    EXPECT_EQ(drain(*ch), c.events) << c.name;
  }
  EXPECT_EQ(stored.count(), 0u);
}

TEST_F(ChatStreamTask, AnOpenAiRefusalIsStreamedAndStoredAsTheReply) {
  const std::vector<std::string> refusal = {"I'm very sorry, but I ", "can't assist with that request."};
  // Cut into small pieces, so that chunks of the refusal fall across reads.
  fake.script(test::kOpenAiPath, test::sse_reply(test::pieces(test::openai_refusal_stream(refusal), 37)));
  auto ch = run("gpt-4o");
  std::vector<std::string> tokens = {""};
  tokens.insert(tokens.end(), refusal.begin(), refusal.end());
  EXPECT_EQ(drain(*ch), tokens_then(tokens, {"done", ""}));
  ASSERT_EQ(stored.count(), 1u);
  EXPECT_EQ(stored.rows[0].second, "I'm very sorry, but I can't assist with that request.");
}

TEST_F(ChatStreamTask, ARefusedConnectionIsASendError) {
  endpoints.ollama = "http://127.0.0.1:" + std::to_string(test::free_port());
  auto ch = run("llama3");
  EXPECT_EQ(drain(*ch),
            (std::vector<Event>{{"error", "error sending request for url (" + endpoints.ollama + "/api/chat)"}}));
  EXPECT_EQ(stored.count(), 0u);
}

TEST_F(ChatStreamTask, AKeyWithALineBreakIsABuilderErrorAndSendsNothing) {
  keys["anthropic"] = "sk-ant\r\nx-evil: 1";
  keys["openai"] = "sk\n";
  for (const char* model : {"claude-x", "gpt-4o"}) {
    auto ch = run(model);
    EXPECT_EQ(drain(*ch), (std::vector<Event>{{"error", "builder error"}})) << model;
  }
  EXPECT_EQ(fake.server().request_count(), 0u);
}

TEST_F(ChatStreamTask, AnEmptyReplyIsStoredEmpty) {
  fake.script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({}))));
  auto ch = run("llama3");
  EXPECT_EQ(drain(*ch), (std::vector<Event>{{"done", ""}}));
  ASSERT_EQ(stored.count(), 1u);
  EXPECT_EQ(stored.rows[0].second, "");
}

// The screen must not show a reply that the next load of the chat does not have.
TEST_F(ChatStreamTask, AReplyThatCannotBeStoredEndsWithTheStoresError) {
  fake.script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"a"}))));
  auto ch = EventChannel::make();
  ChatTaskInputs in;
  in.model = "llama3";
  in.history = {{"user", "hi"}};
  in.chat_id = "c_gone";
  in.http = http;
  in.events = EventSender(ch);
  in.store = [](const std::string&, const std::string&) -> Result<void> {
    return fail("FOREIGN KEY constraint failed");
  };
  in.endpoints = endpoints;
  chat_stream_task(std::move(in));
  EXPECT_EQ(drain(*ch), tokens_then({"a"}, {"error", "FOREIGN KEY constraint failed"}));
}

TEST_F(ChatStreamTask, StoresTheReplyThroughTheRunnerAndFailsOnlyTheStreamWhenTheRunnerRefuses) {
  struct Case {
    const char* name;
    bool refuse;
    std::vector<Event> events;
    std::size_t stored;
  };
  const Case cases[] = {
      {"accepted", false, tokens_then({"a"}, {"done", ""}), 1},
      {"refused", true, tokens_then({"a"}, {"error", "could not store the reply: Resource temporarily unavailable"}),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream({"a"}))));
    StoredReplies replies;
    std::vector<std::function<void()>> handed;
    std::mutex handed_mu;
    std::condition_variable handed_cv;
    auto ch = EventChannel::make();
    ChatTaskInputs in;
    in.model = "llama3";
    in.history = {{"user", "hi"}};
    in.chat_id = "c_1";
    in.http = http;
    in.events = EventSender(ch);
    in.store = replies.store();
    in.endpoints = endpoints;
    in.run_blocking = [&](std::function<void()> job) {
      // What a pool that cannot start a thread reports.
      if (c.refuse) throw std::system_error(EAGAIN, std::generic_category());
      std::lock_guard lock(handed_mu);
      handed.push_back(std::move(job));
      handed_cv.notify_all();
    };
    chat_stream_task(std::move(in));
    EXPECT_EQ(take_event(*ch)->data, "a");
    if (!c.refuse) {
      // The reply waits for the pool: nothing is stored before the job runs.
      std::function<void()> job;
      {
        std::unique_lock lock(handed_mu);
        handed_cv.wait(lock, [&] { return !handed.empty(); });
        job = std::move(handed.front());
      }
      EXPECT_EQ(replies.count(), 0u);
      job();
    }
    std::vector<Event> rest = drain(*ch);
    rest.insert(rest.begin(), Event{"token", "a"});
    EXPECT_EQ(rest, c.events);
    EXPECT_EQ(replies.count(), c.stored);
  }
}

TEST_F(ChatStreamTask, ACharacterSplitAcrossChunksArrivesWhole) {
  // "🎉" is four bytes; pieces of 7 bytes cut it wherever it falls, and CRLF framing is used.
  fake.script(test::kAnthropicPath, test::sse_reply(test::pieces(test::anthropic_stream({"é🎉ü"}, true), 7)));
  auto ch = run("claude-x");
  EXPECT_EQ(drain(*ch), tokens_then({"é🎉ü"}, {"done", ""}));
  EXPECT_EQ(stored.wait_one()[0].second, "é🎉ü");
}

TEST_F(ChatStreamTask, AClientThatLeavesStillGetsEveryReadDeltaStored) {
  auto gone = std::make_shared<Gate>();
  std::string body = test::ollama_stream({"one ", "two ", "three"});
  auto lines = test::pieces(body, 0);
  FakeReply r = test::ndjson_reply({});
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t nl = body.find('\n', start);
    r.body.push_back(FakeStep{body.substr(start, nl + 1 - start), i == 2 ? gone : nullptr, nullptr, {}});
    start = nl + 1;
  }
  r.hang = true;  // the provider would go on; the task must not wait for it
  fake.script(test::kOllamaChatPath, r);

  auto ch = run("llama3");
  EXPECT_EQ(take_event(*ch)->data, "one ");
  EXPECT_EQ(take_event(*ch)->data, "two ");
  ch->cancel();
  gone->open();
  auto rows = stored.wait_one();
  EXPECT_EQ(rows.at(0).second, "one two three");
  fake.server().wait_idle();
}

TEST_F(ChatStreamTask, AReaderThatDoesNotReadHoldsTheTaskAtSixtyFourAndLosesNothing) {
  // Each token's event costs a 64th of the channel's room.
  std::vector<std::string> tokens;
  for (int i = 0; i < 69; ++i) {
    std::string t = "t" + std::to_string(i);
    t.resize(EventChannel::kRoom / 64 - EventChannel::kEventCost - std::string_view("token").size() - 1, '.');
    tokens.push_back(t + " ");
  }
  fake.script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(tokens))));
  auto ch = run("llama3");
  // 64 queued and one held by the waiting sender.
  while (ch->queued() < 65) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ch->queued(), 65u);
  EXPECT_EQ(stored.count(), 0u);

  auto got = drain(*ch);
  EXPECT_EQ(got, tokens_then(tokens, {"done", ""}));
  std::string all;
  for (const auto& t : tokens) all += t;
  EXPECT_EQ(stored.wait_one()[0].second, all);
}

}  // namespace
}  // namespace lumox::chat
