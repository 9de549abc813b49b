// One HTTP/1.1 connection: read a request head, let the router decide, read the body only when a
// route wants it, run the handler on the blocking pool, write the reply; repeat while the client
// keeps the connection alive. Every operation of a connection runs on the one thread that serves it.
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lumox/unique_fd.hpp"
#include "main/http/asio.hpp"
#include "main/http/h2c.hpp"
#include "main/net/event_loop.hpp"

namespace lumox::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::size_t kHeaderLimit = 64 * 1024;
// The most of an unwanted request body that is read and dropped to keep a connection alive.
constexpr std::uint64_t kDrainLimit = 64 * kBodyLimit;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The most one step of a write hands the socket, as Asio's own writes do.
constexpr std::size_t kWriteStep = 65536;

using Tuple = asio::as_tuple_t<asio::use_awaitable_t<>>;
constexpr Tuple tuple_awaitable{};

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor. Not a
// coroutine itself: g++ 12 destroys a lambda argument of a coroutine twice.
template <class F>
asio::awaitable<Reply> run_blocking(Runtime::Impl& rt, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Reply)>(
      [&rt, fn = std::move(fn)](auto handler) mutable {
        asio::post(rt.blocking,
                   [fn = std::move(fn), handler = std::move(handler), loop = net::EventLoop::current()]() mutable {
                     Reply reply;
                     {
                       // What the handler starts upstream (a reply stream's transfer) runs on this
                       // connection's loop, so that what it reads reaches the connection without a thread hop.
                       net::EventLoop::Scope scope(std::move(loop));
                       reply = fn();
                     }
                     auto ex = asio::get_associated_executor(handler);
                     asio::post(ex, [handler = std::move(handler), reply = std::move(reply)]() mutable {
                       std::move(handler)(std::move(reply));
                     });
                   });
      },
      asio::use_awaitable);
}

Request head_of(const bhttp::request<bhttp::empty_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  Target t = split_target(std::string_view(req.target().data(), req.target().size()));
  r.path = std::move(t.path);
  r.query = std::move(t.query);
  r.authority = std::move(t.authority);
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.push_back(Header{std::move(name), std::string(f.value())});
  }
  return r;
}

std::string status_line(unsigned status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Closes the socket when the read in progress outlives its deadline, or the write in progress
// makes no progress for its own (each step of a write arms it again). Arming only records the due
// time; the one timer wakes when the earliest deadline could have passed and looks again, so a
// keep-alive connection pays no timer operation per request. The timer's handler holds the state,
// so that it finds nothing to close once the connection has ended.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  // Cancelling throws only when the system refuses to, which would end the process anyway.
  ~Deadline() {  // NOLINT(bugprone-exception-escape)
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::milliseconds limit) {
    State& s = *state_;
    s.due = Clock::now() + limit;
    if (!s.waiting || s.timer.expiry() > s.due) wait(state_, s.due);
  }
  void disarm() { state_->due = Clock::time_point::max(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    Clock::time_point due = Clock::time_point::max();
    bool waiting = false;
    unsigned wait_id = 0;  // a wait replaced by a newer one must not act
  };

  static void wait(const std::shared_ptr<State>& state, Clock::time_point at) {
    State& s = *state;
    s.waiting = true;
    s.timer.expires_at(at);
    s.timer.async_wait([state, id = ++s.wait_id](boost::system::error_code) {
      State& s = *state;
      if (id != s.wait_id) return;
      s.waiting = false;
      if (!s.socket || s.due == Clock::time_point::max()) return;
      if (Clock::now() < s.due) return wait(state, s.due);
      boost::system::error_code ignored;
      s.socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// A request body that is taken off the line and dropped: nothing is kept, nothing reserved.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Writes a stream body as chunked transfer coding: one write in flight carrying every chunk that
// is waiting, the next pieces asked for only when the previous ones are written, a keep-alive
// frame when the line has been quiet for the interval, and a read that notices the peer leaving.
// The bytes that read takes in are kept: they are the client's next requests when the connection
// stays open after the stream. Lives on the connection's thread.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  // With `keep_open` the connection outlives a stream that ends whole; otherwise it is shut down
  // after the terminating chunk.
  StreamWriter(tcp::socket& socket, beast::flat_buffer& buffer, std::shared_ptr<StreamBody> body,
               std::optional<KeepAlive> keep_alive, Deadline& deadline, std::chrono::milliseconds write_limit,
               bool keep_open)
      : socket_(socket), buffer_(buffer), body_(std::move(body)), keep_alive_(std::move(keep_alive)),
        deadline_(deadline), write_limit_(write_limit), timer_(socket.get_executor()), keep_open_(keep_open) {}

  // `done` is called with true when the stream ended whole and the connection may serve the next
  // request, with false when the connection has been shut down.
  template <class Handler>
  void start(std::string head, Handler&& done) {
    auto holder = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(done));
    finish_ = [holder](bool reusable) {
      auto ex = asio::get_associated_executor(*holder);
      asio::post(ex, [holder, reusable] { std::move (*holder)(reusable); });
    };
    // Writes are tried at once before they are waited for (see write_next).
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    queue_ = std::move(head);
    write_next();
    ask();
    watch_peer();
    if (keep_alive_) arm_timer(last_write_ + keep_alive_->interval);
  }

 private:
  std::function<void(std::optional<Pieces>)> delivery() {
    auto self = shared_from_this();
    auto ex = socket_.get_executor();
    // On the connection's own thread (where its upstream transfer runs) the pieces are taken at
    // once, from inside the hand-over, and written if the socket takes them.
    return [self, ex](std::optional<Pieces> pieces) {
      asio::dispatch(ex, [self, pieces = std::move(pieces)]() mutable { self->on_pieces(std::move(pieces)); });
    };
  }

  void ask() {
    if (asking_ || ended_ || closing_) return;
    asking_ = true;
    body_->next_pieces(delivery());
  }

  // Asks again right after a write that took everything. This may run inside the producer's
  // hand-over: the body takes the request only where that needs no call back into the producer,
  // and otherwise it waits for the next turn of the loop.
  void ask_again() {
    if (asking_ || ended_ || closing_) return;
    asking_ = true;
    auto deliver = delivery();
    if (body_->next_pieces_quietly(deliver)) return;
    asking_ = false;
    later([](StreamWriter& w) { w.ask(); });
  }

  void on_pieces(std::optional<Pieces> pieces) {
    asking_ = false;
    if (closing_) return check_done();
    if (!pieces) {
      ended_ = true;
      queue_ += "0\r\n\r\n";
      return write_next();
    }
    // Everything handed over at once goes out as one chunk. A browser hands a page one read per
    // chunk, and WebKit's cost per read grows with the length of the stream, so a chunk per event
    // made a long reply that arrives in a burst take tens of seconds to reach the page. An empty
    // chunk would end the body on the wire, so a hand-over of empty pieces writes nothing.
    std::size_t size = 0;
    for (const std::string& piece : *pieces) size += piece.size();
    // Deferred like every call that may reach the producer from inside its hand-over.
    if (size == 0) return later([](StreamWriter& w) { w.ask(); });
    append_chunk_head(queue_, size);
    for (const std::string& piece : *pieces) queue_.append(piece);
    queue_.append("\r\n");
    write_next();
  }

  static void append_chunk_head(std::string& out, std::size_t n) {
    // The size line in hexadecimal, written by hand: this runs for every write of a stream.
    char size[sizeof(std::size_t) * 2 + 2];
    char* end = size + sizeof size;
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    do {
      *--p = "0123456789abcdef"[n & 0xf];
      n >>= 4;
    } while (n != 0);
    out.append(p, static_cast<std::size_t>(end - p));
  }

  static void append_chunk(std::string& out, std::string_view data) {
    append_chunk_head(out, data.size());
    out.append(data);
    out.append("\r\n");
  }

  void write_next() {
    if (writing_ || closing_ || failed_ || queue_.empty()) return;
    // What the socket takes at once is written now. This may run inside the producer's hand-over,
    // so whatever could call back into the producer (asking for more, closing) waits for the next
    // turn of the loop.
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(queue_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      failed_ = true;
      return later([](StreamWriter& w) { w.close(); });
    }
    if (n > 0) last_write_ = std::chrono::steady_clock::now();
    if (n == queue_.size()) {
      queue_.clear();
      if (ended_) return later([](StreamWriter& w) { w.end(); });
      return ask_again();
    }
    queue_.erase(0, n);
    writing_ = true;
    // The rest goes in one write; both buffers keep their room for the next ones.
    current_.swap(queue_);
    queue_.clear();
    auto self = shared_from_this();
    // A client that stops reading stalls the write: each step it makes moves the deadline on, and
    // when none comes in time the deadline closes the socket, which ends the stream as a client
    // that left does.
    auto progress = [self](const boost::system::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      self->deadline_.arm(self->write_limit_);
      return kWriteStep;
    };
    asio::async_write(socket_, asio::buffer(current_), progress, [self](boost::system::error_code ec, std::size_t) {
      self->deadline_.disarm();
      self->writing_ = false;
      self->last_write_ = std::chrono::steady_clock::now();
      if (ec) return self->close();
      if (self->ended_ && self->queue_.empty()) return self->end();
      if (!self->queue_.empty()) return self->write_next();
      self->ask();
    });
  }

  template <class F>
  void later(F f) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), f] { f(*self); });
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    if (!keep_alive_ || closing_) return;
    timer_.expires_at(at);
    pending_++;
    auto self = shared_from_this();
    timer_.async_wait([self](boost::system::error_code) { self->on_timer(); });
  }

  void on_timer() {
    pending_--;
    if (closing_) return check_done();
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_write_ + keep_alive_->interval;
    if (now < due) return arm_timer(due);
    if (!writing_ && queue_.empty() && !ended_) {
      append_chunk(queue_, keep_alive_->frame);
      write_next();
    }
    // A write in flight restarts the count when it completes; look again one interval on.
    arm_timer(now + keep_alive_->interval);
  }

  void watch_peer() {
    if (closing_) return;
    pending_++;
    auto self = shared_from_this();
    // Bytes that arrive meanwhile are kept for after the stream. A client that sends more than a
    // request head's worth ahead is not read further: its writes then stall on their own, and a
    // peer that leaves is still noticed by the stream's next write.
    socket_.async_read_some(buffer_.prepare(4096), [self](boost::system::error_code ec, std::size_t n) {
      self->pending_--;
      if (!ec) self->buffer_.commit(n);
      // The end of the client's side (or any failure) means this connection serves nothing more;
      // once seen, the socket must not be read again.
      if (ec && ec != asio::error::operation_aborted) self->reusable_ = false;
      if (self->closing_) return self->check_done();
      if (ec) return self->close();
      if (self->buffer_.size() > kHeaderLimit) return;
      self->watch_peer();
    });
  }

  // The terminating chunk is written. A kept connection stops watching the peer (what that read
  // has already taken in stays in the buffer) and goes back to reading requests.
  void end() {
    if (!keep_open_ || !reusable_) return close();
    if (closing_) return;
    closing_ = true;
    body_->cancel();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    timer_.cancel();
    check_done();
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    reusable_ = false;
    body_->cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    timer_.cancel();
    check_done();
  }

  void check_done() {
    // An outstanding `next` is not waited for: its late delivery finds the writer closed.
    if (!closing_ || pending_ > 0 || writing_ || finished_) return;
    finished_ = true;
    finish_(reusable_);
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<StreamBody> body_;
  std::optional<KeepAlive> keep_alive_;
  Deadline& deadline_;
  std::chrono::milliseconds write_limit_;
  asio::steady_timer timer_;
  std::string queue_;    // the bytes waiting for the next write
  std::string current_;  // the bytes of the write in flight
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
  bool writing_ = false, asking_ = false, ended_ = false, closing_ = false, finished_ = false;
  bool failed_ = false;  // a write failed; the close is on its way
  bool keep_open_;
  bool reusable_ = true;  // nothing has ended the connection (yet)
  int pending_ = 0;
  std::function<void(bool)> finish_;
};

// Writes a stream reply and completes once the stream and every operation on it have ended: true
// when the connection is kept for the next request (`keep_alive` and the stream ended whole).
asio::awaitable<bool> write_stream(tcp::socket& socket, beast::flat_buffer& buffer, Reply reply, Deadline& deadline,
                                   std::chrono::milliseconds write_limit, bool keep_alive) {
  std::string head = status_line(reply.status);
  for (const Header& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  head += keep_alive ? "transfer-encoding: chunked\r\n\r\n" : "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
  auto writer = std::make_shared<StreamWriter>(socket, buffer, std::move(reply.stream), std::move(reply.keep_alive),
                                               deadline, write_limit, keep_alive);
  // A named initiation: g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto initiation = [writer, head = std::move(head)](auto handler) mutable {
    writer->start(std::move(head), std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

// Writes the message a step at a time, each step under the write deadline.
template <class Body>
asio::awaitable<bool> write_message(tcp::socket& socket, bhttp::response<Body>& res, Deadline& deadline,
                                    std::chrono::milliseconds limit) {
  bhttp::response_serializer<Body> serializer(res);
  boost::system::error_code ec;
  do {
    deadline.arm(limit);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_some(socket, serializer, tuple_awaitable);
  } while (!ec && !serializer.is_done());
  deadline.disarm();
  co_return !ec;
}

// Sends the head, then the body from its sealed memory file with sendfile, so that the kernel
// hands the file's pages to the socket instead of copying the bytes. Waits for room under the
// write deadline, as a write of the body from memory does; where the socket cannot be sent a file,
// the rest of the body goes from memory.
asio::awaitable<bool> write_from_file(tcp::socket& socket, const std::string& head, int file, std::string_view body,
                                      Deadline& deadline, std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  // Set once per connection: the setting is remembered, and asking costs no system call.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int fd = socket.native_handle();
  std::size_t head_sent = 0;
  off_t offset = 0;
  while (head_sent < head.size() || static_cast<std::size_t>(offset) < body.size()) {
    ssize_t n;
    if (head_sent < head.size()) {
      // MSG_MORE: the head leaves together with the first of the body.
      n = ::send(fd, head.data() + head_sent, head.size() - head_sent, MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) head_sent += static_cast<std::size_t>(n);
    } else {
      n = ::sendfile(fd, file, &offset, body.size() - static_cast<std::size_t>(offset));
    }
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      deadline.arm(limit);
      std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (ec) break;
      continue;
    }
    if (n < 0 && head_sent == head.size() && (errno == EINVAL || errno == ENOSYS)) {
      auto progress = [&](const boost::system::error_code& failed, std::size_t) -> std::size_t {
        if (failed) return 0;
        deadline.arm(limit);
        return kWriteStep;
      };
      std::tie(ec, std::ignore) = co_await asio::async_write(
          socket, asio::buffer(body.substr(static_cast<std::size_t>(offset))), progress, tuple_awaitable);
      deadline.disarm();
      co_return !ec;
    }
    // A failed send, or a file shorter than the body (which a sealed file cannot become).
    ec = asio::error::broken_pipe;
    break;
  }
  deadline.disarm();
  co_return !ec;
}

asio::awaitable<bool> write_reply(tcp::socket& socket, Reply reply, bool head_only, bool keep_alive, unsigned version,
                                  Deadline& deadline, std::chrono::milliseconds limit) {
  if (head_only) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), version};
    for (const Header& h : reply.headers) res.insert(h.name, h.value);
    res.content_length(reply.body_bytes().size());
    res.keep_alive(keep_alive);
    co_return co_await write_message(socket, res, deadline, limit);
  } else if (reply.shared_body && reply.body_file) {
    // The head as the branch below writes it, the body from the file; `reply` holds both until
    // the write has completed.
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), version};
    for (const Header& h : reply.headers) res.insert(h.name, h.value);
    res.keep_alive(keep_alive);
    res.content_length(reply.shared_body->size());
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    std::string head;
    boost::system::error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (const auto& b : buffers) head.append(static_cast<const char*>(b.data()), b.size());
        serializer.consume(asio::buffer_size(buffers));
      });
    }
    if (ec) co_return false;
    co_return co_await write_from_file(socket, head, reply.body_file->get(), *reply.shared_body, deadline, limit);
  } else if (reply.shared_body) {
    // Written from where it is kept; `reply` holds it until the write has completed.
    bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(reply.status), version};
    for (const Header& h : reply.headers) res.insert(h.name, h.value);
    res.body() = {reply.shared_body->data(), reply.shared_body->size()};
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_return co_await write_message(socket, res, deadline, limit);
  } else {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
    for (const Header& h : reply.headers) res.insert(h.name, h.value);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_return co_await write_message(socket, res, deadline, limit);
  }
}

// After a reply that left a request body unread: stop sending, read and drop what the client
// still sends until it closes, so that closing does not reset the connection under the reply.
asio::awaitable<void> linger(tcp::socket& socket, Deadline& deadline, std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  deadline.arm(limit);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (!ec && total < 8 * 1024 * 1024) {
    std::size_t n;
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    total += n;
  }
  socket.close(ec);
}

// Reads at least one more byte into the buffer; false when the connection has ended. After end of
// file nothing may read the socket again: a second read would wait for ever.
asio::awaitable<bool> read_more(tcp::socket& socket, beast::flat_buffer& buffer) {
  auto [ec, read] = co_await socket.async_read_some(buffer.prepare(4096), tuple_awaitable);
  if (ec) co_return false;
  buffer.commit(read);
  co_return true;
}

enum class Opening { http2, http1, closed };

// Reads until the first bytes either are the HTTP/2 preface or cannot become it. The wait for the
// first byte counts as idle time, the rest as the request head's.
asio::awaitable<Opening> detect_preface(tcp::socket& socket, beast::flat_buffer& buffer, Deadline& deadline,
                                        const Deadlines& limits) {
  deadline.arm(limits.idle);
  if (!co_await read_more(socket, buffer)) co_return Opening::closed;
  deadline.arm(limits.head);
  for (;;) {
    auto data = static_cast<const char*>(buffer.data().data());
    std::string_view got(data, buffer.size());
    std::size_t n = std::min(got.size(), kPreface.size());
    if (got.substr(0, n) != kPreface.substr(0, n)) co_return Opening::http1;
    if (n == kPreface.size()) co_return Opening::http2;
    if (!co_await read_more(socket, buffer)) co_return Opening::closed;
  }
}

// Serves requests one after another. The first request's head deadline is already running.
asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, const Router& router,
                                  Runtime::Impl& rt, Deadline& deadline, const Deadlines& limits) {
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        deadline.arm(limits.idle);
        if (!co_await read_more(socket, buffer)) co_return;
      }
      deadline.arm(limits.head);
    }
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(kHeaderLimit);
    header_parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, header_parser, tuple_awaitable);
    (void)n;
    if (ec) co_return;
    deadline.disarm();

    const auto& raw = header_parser.get();
    const unsigned version = raw.version();
    bool keep_alive = raw.keep_alive();
    Request request = head_of(raw);
    Plan plan = router.plan(request);
    bool body_unread = !header_parser.is_done();

    Reply reply;
    if (plan.reply) {
      reply = std::move(*plan.reply);
    } else {
      if (plan.read_body && header_parser.content_length() && *header_parser.content_length() > kBodyLimit) {
        reply = body_too_large();
      } else {
        bool read_failed = false;
        std::string body;
        auto expect = raw[bhttp::field::expect];
        const bool expects_continue = iequals(std::string_view(expect.data(), expect.size()), "100-continue");
        // A client that waits for "100 Continue" before sending a body that no record reads is
        // answered at once; its body is never sent and the connection ends after the reply.
        // Routes without a body record ignore it, but it still has to be taken off the line to
        // keep the connection; one announced beyond what is worth draining is left unread instead,
        // and the connection ends after the reply.
        const auto announced = header_parser.content_length();
        const bool drain = !plan.read_body && !expects_continue && !(announced && *announced > kDrainLimit);
        if (body_unread && (plan.read_body || drain)) {
          if (expects_continue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            deadline.arm(limits.write);
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), tuple_awaitable);
            (void)wn;
            deadline.disarm();
            if (wec) co_return;
          }
          deadline.arm(limits.body);
          beast::error_code bec;
          if (plan.read_body) {
            // The announced length was checked against the limit above, so this reserves at most
            // the limit; a chunked body is held to it as it arrives.
            bhttp::request_parser<bhttp::string_body> body_parser(std::move(header_parser));
            body_parser.body_limit(kBodyLimit);
            std::tie(bec, std::ignore) = co_await bhttp::async_read(socket, buffer, body_parser, tuple_awaitable);
            if (!bec) body = std::move(body_parser.get().body());
          } else {
            bhttp::request_parser<DiscardBody> sink(std::move(header_parser));
            sink.body_limit(kDrainLimit);
            std::tie(bec, std::ignore) = co_await bhttp::async_read(socket, buffer, sink, tuple_awaitable);
          }
          deadline.disarm();
          if (bec == bhttp::error::body_limit) {
            reply = body_too_large();
            read_failed = true;
          } else if (bec) {
            if (!plan.read_body) co_return;
            reply = body_read_failed(bec.message());
            read_failed = true;
          } else {
            body_unread = false;
          }
        }
        std::optional<Reply> ready;
        if (!read_failed && plan.ready) ready = plan.ready();
        if (ready) {
          reply = std::move(*ready);
        } else if (!read_failed) {
          Request full = request;
          full.body = std::move(body);
          if (plan.blocking) {
            auto job = [run = std::move(plan.run), full = std::move(full)]() mutable { return run(full); };
            reply = co_await run_blocking(rt, std::move(job));
          } else {
            reply = plan.run(full);
          }
        }
      }
    }
    Router::decorate(request, reply);

    if (reply.stream && !plan.head_only) {
      const bool keep = keep_alive && !body_unread;
      if (!co_await write_stream(socket, buffer, std::move(reply), deadline, limits.write, keep)) co_return;
      continue;
    }
    if (body_unread) keep_alive = false;
    // A reply to HEAD never carries a body, also when the router answered it before any handler.
    const bool head_only = plan.head_only || request.method == "HEAD";
    bool ok = co_await write_reply(socket, std::move(reply), head_only, keep_alive, version, deadline, limits.write);
    if (!ok) co_return;
    if (body_unread) {
      co_await linger(socket, deadline, limits.linger);
      co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, Runtime::Impl& rt,
                                       Deadlines limits) {
  beast::flat_buffer buffer;
  Deadline deadline(socket);
  switch (co_await detect_preface(socket, buffer, deadline, limits)) {
    case Opening::closed: co_return;
    case Opening::http2:
      deadline.disarm();
      serve_h2c(std::move(socket), std::string(static_cast<const char*>(buffer.data().data()), buffer.size()),
                std::move(router), rt, limits);
      co_return;
    case Opening::http1: co_await serve_http1(socket, buffer, *router, rt, deadline, limits); co_return;
  }
}

}  // namespace lumox::http
