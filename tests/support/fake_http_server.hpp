// A real HTTP/1.1 server on 127.0.0.1 and a free port, for tests that need the far side of an
// outgoing request: it records every request and answers each from a script, piece by piece, so a
// test can hold a reply at a chosen point, cut it, or frame it oddly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumox::test {

// A one-way latch: a reply step can wait for it, a test opens it (or a step does).
class Gate {
 public:
  void open();
  bool is_open() const;
  // Waits until open or until `stop` turns true; true when the gate opened.
  bool wait(const std::atomic<bool>& stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (compared without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The names of the headers, lower-cased, in the order received.
  std::vector<std::string> header_names() const;
};

struct FakeStep {
  std::string bytes;                   // written as one piece (one chunk when chunked)
  std::shared_ptr<Gate> wait_for;      // opened before the bytes are written
  std::shared_ptr<Gate> then_open;     // opened once the bytes are written
  std::chrono::milliseconds delay{0};  // slept before the bytes are written
};

struct FakeReply {
  enum class Framing { Chunked, Length, Close };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FakeStep> body;
  Framing framing = Framing::Chunked;
  // Ends the connection after the steps without finishing the body (no last chunk, short length).
  bool cut = false;
  // After the steps, keeps the connection open, neither ending nor cutting the body, until the
  // server stops or the peer goes away.
  bool hang = false;
  // Closes the connection without writing anything, not even the status line.
  bool drop = false;

  // Convenience: a reply whose body is the given pieces.
  static FakeReply with_body(int status, std::string content_type, std::vector<std::string> pieces);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests were recorded (or the server stops); true when they were.
  bool wait_for_requests(size_t n) const;
  // Waits until every connection that was opened has been closed (by either side).
  void wait_idle() const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  int live_connections_ = 0;
};

}  // namespace lumox::test
