// A chat reply stream served by the real listener to a client that never reads: once the
// daemon's writes make no progress for the write deadline, the stream ends as when the client
// leaves, the transfer from the provider stops, and what was read of the reply is stored.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_route_fixture.hpp"
#include "main/http/server.hpp"
#include "support/raw_http.hpp"

namespace lumox::routes {
namespace {

using namespace std::chrono_literals;

class StreamWriteDeadline : public testing::ChatRouteTest {};

TEST_F(StreamWriteDeadline, AClientThatNeverReadsEndsTheStreamAndWhatWasReadIsStored) {
  // Far more than the socket buffers and the event channel between the provider and the client
  // hold, and a provider that would then go on for ever.
  const std::string token(32 * 1024, 'x');
  const std::vector<std::string> tokens(1000, token);
  test::FakeReply r = test::ndjson_reply(test::pieces(test::ollama_stream(tokens), 64 * 1024));
  r.hang = true;
  fake->script(test::kOllamaChatPath, r);
  make_chat("llama3");

  http::Runtime runtime;
  state.run_blocking = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };
  auto bound = http::Listener::bind(runtime, 0);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto listener = std::move(bound).value();
  http::Deadlines limits;
  limits.write = 300ms;
  listener->serve(std::make_shared<const http::Router>(state, route_table()), limits);

  const int fd = test::post_to_small_window(listener->local_port(), "/workspaces/w/chats/c_1/stream",
                                            nlohmann::json{{"content", "hi"}}.dump());
  ASSERT_GE(fd, 0);

  const auto end = std::chrono::steady_clock::now() + 60s;
  db::Chat chat = stored_chat();
  while (chat.messages.size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    chat = stored_chat();
  }
  ASSERT_EQ(chat.messages.size(), 2u);
  const std::string& stored = chat.messages[1].content;
  EXPECT_FALSE(stored.empty());
  EXPECT_LT(stored.size(), token.size() * tokens.size());
  EXPECT_EQ(stored.size() % token.size(), 0u);
  EXPECT_EQ(stored, std::string(stored.size(), 'x'));
  // The daemon let go of the provider's connection: the transfer stopped.
  fake->server().wait_idle();
  ::close(fd);
  runtime.stop();
}

}  // namespace
}  // namespace lumox::routes
