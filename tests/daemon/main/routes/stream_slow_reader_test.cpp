// A chat reply stream served by the real listener to a client that reads slowly, through a small
// receive buffer: the provider's transfer, driven by the connection's own I/O thread, is held
// back and let go again many times over, and still every token arrives once, in order, before
// `done`. Once the runtime and the client have ended, their threads and descriptors are gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_route_fixture.hpp"
#include "main/http/server.hpp"
#include "support/raw_http.hpp"
#include "support/resource_counts.hpp"

namespace lumox::routes {
namespace {

using namespace std::chrono_literals;

class StreamSlowReader : public testing::ChatRouteTest {};

// Open descriptors other than the workspace database's files, which its connection cache opens
// as it needs them and keeps.
std::size_t descriptors_beside_the_database() {
  const auto targets = lumox::test::descriptor_targets();
  return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [](const std::string& target) {
    return target.find("/.lumox/") == std::string::npos;
  }));
}

// The body of a chunked HTTP/1.1 reply, or nothing when it is not one.
std::optional<std::string> dechunk(const std::string& reply) {
  std::size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  at += 4;
  std::string body;
  for (;;) {
    const std::size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    const std::size_t size = std::strtoul(reply.c_str() + at, nullptr, 16);
    at = line_end + 2;
    if (size == 0) return body;
    if (reply.size() < at + size + 2) return std::nullopt;
    body.append(reply, at, size);
    at += size + 2;
  }
}

TEST_F(StreamSlowReader, EveryEventArrivesInOrderAndTheThreadsAndDescriptorsComeBack) {
  // Far more than the socket buffers and the event channel hold, in tokens that differ.
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) {
    std::string t = "t" + std::to_string(i) + " ";
    t.resize(1000, '.');
    tokens.push_back(t);
  }
  fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(tokens), 16 * 1024)));
  make_chat("llama3");

  const std::size_t threads = lumox::test::threads();
  const std::size_t descriptors = descriptors_beside_the_database();
  std::string reply;
  {
    AppState served = state;
    auto client = net::HttpClient::create();
    ASSERT_TRUE(client.ok());
    served.http = *client;
    http::Runtime runtime;
    served.run_blocking = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };
    auto bound = http::Listener::bind(runtime, 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    auto listener = std::move(bound).value();
    listener->serve(std::make_shared<const http::Router>(served, route_table()));

    const int fd = test::post_to_small_window(listener->local_port(), "/workspaces/w/chats/c_1/stream",
                                              nlohmann::json{{"content", "hi"}}.dump());
    ASSERT_GE(fd, 0);
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A kilobyte at a time with a pause after each: the daemon's writes keep finding the
    // socket full.
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    ::close(fd);

    const auto end = std::chrono::steady_clock::now() + 60s;
    while (stored_chat().messages.size() < 2 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    runtime.stop();
  }

  const std::optional<std::string> events = dechunk(reply);
  ASSERT_TRUE(events) << reply.substr(0, 200);
  std::string expected;
  std::string all;
  for (const auto& t : tokens) {
    expected += "event: token\ndata: " + t + "\n\n";
    all += t;
  }
  expected += "event: done\ndata: \n\n";
  EXPECT_EQ(*events, expected);
  const db::Chat chat = stored_chat();
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.messages[1].content, all);

  // The provider's side of its connection closes a moment after the daemon's.
  fake->server().wait_idle();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((descriptors_beside_the_database() != descriptors || lumox::test::threads() != threads) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(descriptors_beside_the_database(), descriptors);
  EXPECT_EQ(lumox::test::threads(), threads);
}

}  // namespace
}  // namespace lumox::routes
