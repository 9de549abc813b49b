// Chat stream benchmark: how many reply streams the real daemon holds open at once without a
// server thread each, how quickly /health answers while they are open and idle, and how fast the
// tokens of all of them arrive once the provider speaks. A loopback fake plays the local model
// server and holds every reply until all streams are open.
//
//   lumox-chat-stream-bench [streams=200] [tokens=200]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection_cache.hpp"
#include "db/store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_providers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double health_round_trip(int port) {
  auto t = Clock::now();
  int fd = lumox::test::send_raw(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  lumox::test::read_until(fd, "ok");
  ::close(fd);
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  const int tokens = argc > 2 ? std::atoi(argv[2]) : 200;

  // mkdtemp replaces the trailing XXXXXX of the string's own buffer in place, so HOME is set to
  // the fresh directory before the cache below opens the "bench" database.
  std::string home_pattern = (std::filesystem::temp_directory_path() / "lumox-bench-XXXXXX").string();
  if (!::mkdtemp(home_pattern.data())) return 1;
  ::setenv("HOME", home_pattern.c_str(), 1);
  {
    // The cache sits in its own block so that it is destroyed before the daemon process starts.
    lumox::db::ConnectionCache cache;
    auto db = cache.open("bench");
    if (!db || !lumox::db::insert_chat(**db, "c_bench", std::nullopt, "llama3", 1).ok()) return 1;
  }

  lumox::test::FakeProviders fake;
  auto go = std::make_shared<lumox::test::Gate>();
  std::vector<std::string> words;
  // Each token is "tokN" with a trailing space; tokens=3 gives "tok0 ", "tok1 " and "tok2 ".
  for (int i = 0; i < tokens; ++i) words.push_back("tok" + std::to_string(i) + " ");
  std::string body = lumox::test::ollama_stream(words);
  auto reply = lumox::test::ndjson_reply({});
  // Cuts the stream body into one FakeStep per line, each ending with its newline; only the first
  // step carries the gate go, so every later line follows it.
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    reply.body.push_back(
        lumox::test::FakeStep{body.substr(start, nl + 1 - start), reply.body.empty() ? go : nullptr, nullptr, {}});
    start = nl + 1;
  }
  fake.script(lumox::test::kOllamaChatPath, reply);

  lumox::test::DaemonProcess daemon({{"HOME", home_pattern}, {"LUMOX_TEST_OLLAMA_URL", fake.base_url()}});
  if (!daemon.running()) {
    std::fprintf(stderr, "lumoxd did not start (a build with LUMOX_TEST_SEAMS=ON is needed)\n");
    return 1;
  }

  const std::string post_body = R"({"content":"hi"})";
  // Content-Length comes from the body's size, 16 bytes for {"content":"hi"}.
  const std::string request =
      "POST /workspaces/bench/chats/c_bench/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(post_body.size()) + "\r\n\r\n" + post_body;
  // The open time covers two things: reading each connection up to the end of its response head,
  // and then waiting until the fake has received a request for every stream.
  auto t_open = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = lumox::test::send_raw(daemon.port(), request);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d refused\n", i);
      return 1;
    }
    lumox::test::read_until(fd, "\r\n\r\n");
    fds.push_back(fd);
  }
  fake.server().wait_for_requests(static_cast<size_t>(streams));
  double open_ms = ms_since(t_open);

  std::vector<double> health;
  // The 200 readings are sorted so percentiles are plain indexes: median health[100], p99
  // health[198], max health[199].
  for (int i = 0; i < 200; ++i) health.push_back(health_round_trip(daemon.port()));
  std::sort(health.begin(), health.end());

  auto t_stream = Clock::now();
  // The clock starts just before the gate opens, so stream_ms counts only token delivery.
  go->open();
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  // The entries of tails and pfds share their index with fds.
  std::vector<std::string> tails(fds.size());
  size_t open_count = fds.size();
  size_t finished = 0;
  size_t bytes = 0;
  char buf[65536];
  // The loop ends when every stream is closed, or when poll fails or waits 60 s with nothing
  // ready; streams still open then never count as finished.
  while (open_count > 0) {
    if (::poll(pfds.data(), pfds.size(), 60000) <= 0) break;
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(pfds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        tails[i].append(buf, static_cast<size_t>(n));
        // Only the last 64 bytes are kept, enough to find "event: done" even when a read splits
        // it.
        if (tails[i].size() > 64) tails[i].erase(0, tails[i].size() - 64);
      }
      bool done = tails[i].find("event: done") != std::string::npos;
      // End of file, a read error or "event: done" each close the stream, but only done counts it
      // as finished.
      if (n <= 0 || done) {
        if (done) ++finished;
        ::close(pfds[i].fd);
        pfds[i].fd = -1;
        --open_count;
      }
    }
  }
  double stream_ms = ms_since(t_stream);
  // Assumes every stream delivered all its tokens; 200 streams of 200 tokens give 40,000.
  const double total_tokens = static_cast<double>(streams) * tokens;

  std::printf("streams open at once:      %d (opened in %.1f ms)\n", streams, open_ms);
  std::printf("/health while they idle:   median %.2f ms, p99 %.2f ms, max %.2f ms\n", health[health.size() / 2],
              health[health.size() * 99 / 100], health.back());
  std::printf("all replies streamed in:   %.1f ms (%.0f tokens/s, %.1f MB/s on the wire)\n", stream_ms,
              total_tokens / (stream_ms / 1000.0), static_cast<double>(bytes) / 1e6 / (stream_ms / 1000.0));
  std::printf("streams ended with done:   %zu of %d\n", finished, streams);
  std::error_code ec;
  std::filesystem::remove_all(home_pattern, ec);
  // The exit status is 0 only when every stream ended with done.
  return finished == static_cast<size_t>(streams) ? 0 : 1;
}
