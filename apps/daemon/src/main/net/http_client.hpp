// The daemon's one outgoing HTTP client. Transfers run on libcurl multi handles driven by threads
// of the client's own, or by a server I/O thread's event loop, never blocking either: a provider
// stream that is slow, stuck or paused never occupies a thread, and hundreds of open streams cost
// no thread each. Every callback of a transfer arrives on the one thread that drives it and must
// return quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"
#include "main/net/event_loop.hpp"

namespace lumox::net {

struct Header {
  std::string name;
  std::string value;
  // A sensitive value (an API key, a bearer token) is never written into a log or an error text.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order, after the ones the client adds itself
  std::string body;             // sent for POST, PUT and PATCH
  // A status from 400 to 599 fails the transfer before its body is read. Off, such a reply is
  // delivered like any other.
  bool fail_on_error_status = true;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // names as the server sent them
};

// Receives one transfer's reply. Unless the request says otherwise, a status from 400 to 599 never
// reaches on_head: the transfer stops before the body and on_end carries the status text.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void on_head(const ResponseHead& head) { (void)head; }
  virtual void on_chunk(std::string_view chunk) = 0;
  // The chunks since the last call are all that one read of the reply brought: a sink may hold
  // them until now to hand them on together. Comes before on_end, and also when the transfer is
  // cancelled.
  virtual void on_chunks_end() {}
  // Called exactly once unless the transfer was cancelled first; afterwards nothing more arrives.
  virtual void on_end(Result<void> outcome) = 0;
};

// A handle on a running transfer. Any thread may call these; they take effect on the client's thread.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Stops delivery of further chunks until resume(); the bytes already handed over stay handed over.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Ends the transfer without calling on_end.
  virtual void cancel() = 0;
};

struct ClientOptions {
  // Counted from the start of a request until the last byte of its reply body.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  // The most threads that read transfers, each started only once the ones before have many;
  // 0 is one per two cores, up to four.
  std::size_t threads = 0;
};

struct FullResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  virtual ~HttpClient() = default;

  // Starts a transfer. The sink is kept alive until the transfer ends or is cancelled. Started
  // where an event loop is current (EventLoop::current), the transfer is driven by that loop,
  // so its callbacks run on the thread of the connection it feeds; elsewhere by the client's own
  // threads.
  std::shared_ptr<Transfer> start(Request request, std::shared_ptr<ResponseSink> sink);
  // The same on the given loop, or, with nullptr, on the client's own threads.
  virtual std::shared_ptr<Transfer> start_on(std::shared_ptr<EventLoop> loop, Request request,
                                             std::shared_ptr<ResponseSink> sink) = 0;

  // Reads a whole reply, always on the client's own threads; `done` runs on one of them.
  void fetch(Request request, std::function<void(Result<FullResponse>)> done);

  // The same, waiting on the calling thread. Never call it from a transfer's callback.
  Result<FullResponse> fetch_blocking(Request request);
};

// Error texts of the client, in the form its callers show them.
std::string send_error_text(std::string_view url);
std::string status_error_text(int status, std::string_view url);
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kBodyError = "request or response body error";

}  // namespace lumox::net
