// Cleartext HTTP/2 through nghttp2, answered by the same router as HTTP/1.1. nghttp2 does the
// framing, flow control and stream states; this file feeds it the socket's bytes, turns each
// request stream into a Request, runs handlers on the blocking pool and hands the replies back.
// Everything here runs on the connection's one thread; one write is in flight at a time.
#include "main/http/h2c.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <deque>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "main/net/event_loop.hpp"

namespace lumox::http {

namespace {

// The decoded header list of one request may hold as much as an HTTP/1.1 request head; this is
// also advertised to the client. Each field counts its name, its value and 32, as HTTP/2 counts.
constexpr std::size_t kHeaderListLimit = 64 * 1024;
// Streams one connection may have open at once (each may be waiting for a body of up to the
// body limit); more are refused by the library. A client may open this many before it has read
// our settings, so anything below the 100 that HTTP/2 recommends refuses some of a client's
// first requests.
constexpr std::uint32_t kMaxStreams = 100;
// The most one step of a write hands the socket, as Asio's own writes do.
constexpr std::size_t kWriteStep = 65536;

using Clock = std::chrono::steady_clock;

struct H2Stream {
  Request request;
  std::size_t header_bytes = 0;
  Clock::time_point opened = Clock::now();
  Plan plan;
  bool planned = false;
  bool answered = false;
  bool too_large = false;
  // The client has sent its whole request (END_STREAM).
  bool remote_ended = false;
  // A handler has been started for this stream: from then on no deadline applies to it.
  bool working = false;
  // The reply body, written from `offset`. It is shared so that a write in flight can hold the
  // bytes it sends from after the stream has closed.
  std::shared_ptr<const std::string> shared;
  std::size_t offset = 0;
  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(); }
  // A streamed reply.
  std::shared_ptr<StreamBody> source;
  std::optional<KeepAlive> keep_alive;
  std::deque<std::string> pieces;
  bool asking = false;
  bool ended = false;
  std::unique_ptr<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point last_write;
  // A reply body was submitted (it has bytes to send), and when its bytes last moved towards the
  // client or became ready: a client that lets its window stay shut holds them back for ever.
  bool replying = false;
  Clock::time_point progress;
  bool unsent() const { return source ? !pieces.empty() : replying && offset < bytes().size(); }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(tcp::socket socket, std::shared_ptr<const Router> router, Runtime::Impl& rt, Deadlines deadlines)
      : socket_(std::move(socket)), router_(std::move(router)), rt_(rt), limits_(deadlines),
        deadline_(socket_.get_executor()) {}

  ~H2Session() {
    closed_ = true;
    if (session_) nghttp2_session_del(session_);
  }

  void start(std::string_view first_bytes) {
    // Each of these fails only when memory runs out; the connection is then closed unanswered.
    if (!make_session()) return close();
    idle_since_ = Clock::now();
    if (!feed(first_bytes)) return close();
    flush();
    read();
    watch_deadline();
  }

 private:
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  // The server session with our callbacks and our settings queued for the client; false when
  // nghttp2 could not make it.
  bool make_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::send_data);
    const int made = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (made != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool feed(std::string_view bytes) {
    auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return n >= 0;
  }

  void read() {
    if (closed_) return;
    auto me = shared_from_this();
    socket_.async_read_some(asio::buffer(read_buf_), [me](boost::system::error_code ec, std::size_t n) {
      if (ec || me->closed_) return me->close();
      if (!me->feed(std::string_view(me->read_buf_.data(), n))) return me->close();
      me->flush();
      me->read();
    });
  }

  // What one write sends: the library's frames, copied into `out_`, and between them the bodies of
  // DATA frames, taken from where the reply keeps them (see send_data).
  struct Segment {
    bool owned;
    std::size_t at;    // owned: offset in out_
    const char* data;  // borrowed
    std::size_t size;
  };

  void append_owned(const char* data, std::size_t n) {
    if (segments_.empty() || !segments_.back().owned) segments_.push_back(Segment{true, out_.size(), nullptr, 0});
    out_.append(data, n);
    segments_.back().size += n;
    pending_bytes_ += n;
  }

  void flush() {
    if (closed_ || writing_) return;
    out_.clear();
    segments_.clear();
    held_.clear();
    pending_bytes_ = 0;
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      append_owned(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (pending_bytes_ > 256 * 1024) break;
    }
    // A DATA frame sent without a copy may be the last thing of a round.
    if (pending_bytes_ == 0) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return close();
      return watch_deadline();
    }
    writing_ = true;
    written_ = Clock::now();
    watch_deadline();
    buffers_.clear();
    for (const Segment& seg : segments_) {
      buffers_.push_back(seg.owned ? asio::const_buffer(out_.data() + seg.at, seg.size)
                                   : asio::const_buffer(seg.data, seg.size));
    }
    auto me = shared_from_this();
    // Each step of the write counts as progress; see `due`.
    auto progress = [me](const boost::system::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      me->written_ = Clock::now();
      return kWriteStep;
    };
    asio::async_write(socket_, buffers_, progress, [me](boost::system::error_code ec, std::size_t) {
      me->writing_ = false;
      if (ec) return me->close();
      me->flush();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      if (s->source) s->source->cancel();
      if (s->timer) s->timer->cancel();
    }
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // ---- deadlines ----

  // When the connection must have made progress by: with no stream open, the idle time; while
  // streams wait for the rest of their requests, the oldest one's head and body time. A stream
  // whose request is whole, or whose handler runs, sets no read deadline. A write in flight, and
  // every reply with bytes the client's window holds back, must make progress within the write
  // time.
  Clock::time_point due() const {
    Clock::time_point at = Clock::time_point::max();
    if (streams_.empty()) at = idle_since_ + limits_.idle;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [id, s] : streams_) {
      if (!s->remote_ended && !s->working) oldest = std::min(oldest, s->opened);
      if (s->unsent()) at = std::min(at, s->progress + limits_.write);
    }
    if (oldest != Clock::time_point::max()) at = std::min(at, oldest + limits_.head + limits_.body);
    if (writing_) at = std::min(at, written_ + limits_.write);
    return at;
  }

  // Wakes when the deadline could pass, and closes the connection once it has. Called again
  // whenever a stream opens, is answered or closes; the timer is moved only when the deadline
  // comes earlier than its wake-up, so a busy connection seldom touches it.
  void watch_deadline() {
    if (closed_) return;
    Clock::time_point at = due();
    // With nothing due, look again after the idle time all the same.
    if (at == Clock::time_point::max()) at = Clock::now() + limits_.idle;
    if (waiting_ && deadline_.expiry() <= at) return;
    waiting_ = true;
    deadline_.expires_at(at);
    auto me = shared_from_this();
    deadline_.async_wait([me, id = ++wait_id_](boost::system::error_code) {
      if (id != me->wait_id_) return;  // replaced by a nearer wake-up
      me->waiting_ = false;
      if (me->closed_) return;
      if (me->due() <= Clock::now()) return me->close();
      me->watch_deadline();
    });
  }

  // ---- nghttp2 callbacks ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user).streams_[frame->hd.stream_id] = std::make_unique<H2Stream>();
      self(user).watch_deadline();
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Stream* s = self(user).find(frame->hd.stream_id);
    if (!s) return 0;
    // A few bytes on the wire can stand for a long list (the compression table repeats entries):
    // past the limit the stream is reset and what was gathered is dropped.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kHeaderListLimit) {
      s->request = Request{};
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      Target t = split_target(v);
      s->request.path = std::move(t.path);
      s->request.query = std::move(t.query);
      s->request.authority = std::move(t.authority);
    } else if (n == ":authority" || n == "host") {
      // The authority takes the place of Host, for the Host check as for everything else. A Host
      // that repeats it adds nothing; one that differs is kept, and two Hosts are refused.
      const std::string* host = s->request.header("host");
      if (!host || *host != v) s->request.headers.push_back(Header{"host", std::move(v)});
    } else if (!n.empty() && n[0] != ':') {
      s->request.headers.push_back(Header{std::move(n), std::move(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& me = self(user);
    H2Stream* s = me.find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end && !s->remote_ended) {
      s->remote_ended = true;
      me.watch_deadline();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !s->planned) {
      s->planned = true;
      s->plan = me.router_->plan(s->request);
      if (s->plan.reply) {
        me.answer(frame->hd.stream_id, std::move(*s->plan.reply));
        return 0;
      }
      if (s->plan.read_body) {
        if (const std::string* cl = s->request.header("content-length")) {
          try {
            if (std::stoull(*cl) > kBodyLimit) {
              s->too_large = true;
              me.answer(frame->hd.stream_id, body_too_large());
              return 0;
            }
          } catch (const std::exception&) {
            // nghttp2 refuses a malformed content-length itself.
          }
        }
      }
    }
    if (end && s->planned && !s->answered && !s->too_large) me.run(frame->hd.stream_id);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Session& me = self(user);
    H2Stream* s = me.find(id);
    if (!s || s->answered || !s->plan.read_body) return 0;
    if (s->request.body.size() + len > kBodyLimit) {
      s->too_large = true;
      me.answer(id, body_too_large());
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Session& me = self(user);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    if (it->second->source) it->second->source->cancel();
    if (it->second->timer) it->second->timer->cancel();
    me.streams_.erase(it);
    if (me.streams_.empty()) me.idle_since_ = Clock::now();
    me.watch_deadline();
    return 0;
  }

  // ---- requests and replies ----

  void run(int32_t id) {
    H2Stream* s = find(id);
    s->answered = true;
    s->working = true;
    watch_deadline();
    if (s->plan.ready) {
      if (auto ready = s->plan.ready()) {
        send_reply(id, std::move(*ready));
        return;
      }
    }
    auto job = std::move(s->plan.run);
    if (!s->plan.blocking) {
      send_reply(id, job(s->request));
      return;
    }
    Request request = std::move(s->request);
    s->request = Request{request.method, request.path, request.query, request.headers, {}, request.authority};
    auto me = shared_from_this();
    auto ex = socket_.get_executor();
    asio::post(rt_.blocking, [me, ex, id, job = std::move(job), request = std::move(request),
                              loop = net::EventLoop::current()]() mutable {
      Reply reply;
      {
        // What the handler starts upstream (a reply stream's transfer) runs on this connection's loop.
        net::EventLoop::Scope scope(std::move(loop));
        reply = job(request);
      }
      asio::post(ex, [me, id, reply = std::move(reply)]() mutable {
        if (me->closed_ || !me->find(id)) return;
        me->send_reply(id, std::move(reply));
        me->flush();
      });
    });
  }

  void answer(int32_t id, Reply reply) {
    H2Stream* s = find(id);
    s->answered = true;
    send_reply(id, std::move(reply));
  }

  void send_reply(int32_t id, Reply reply) {
    H2Stream* s = find(id);
    Router::decorate(s->request, reply);
    // A reply to HEAD never carries a body, also when the router answered it before any handler.
    const bool head_only = s->plan.head_only || s->request.method == "HEAD";
    std::string status = std::to_string(reply.status);
    std::string length = std::to_string(reply.body_bytes().size());
    std::vector<nghttp2_nv> nva;
    auto nv = [&](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length";
    nv(kStatus, status);
    for (const Header& h : reply.headers) nv(h.name, h.value);
    if (!reply.stream) nv(kLength, length);

    nghttp2_data_provider provider{};
    provider.read_callback = &H2Session::read_body;
    bool has_body;
    if (reply.stream && !head_only) {
      s->source = std::move(reply.stream);
      s->keep_alive = std::move(reply.keep_alive);
      s->last_write = std::chrono::steady_clock::now();
      has_body = true;
    } else {
      s->shared =
          reply.shared_body ? std::move(reply.shared_body) : std::make_shared<const std::string>(std::move(reply.body));
      has_body = !head_only && !s->bytes().empty();
    }
    s->replying = has_body;
    s->progress = Clock::now();
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (s->source) {
      ask(id);
      arm_keep_alive(id);
    }
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    H2Session& me = self(user);
    H2Stream* s = me.find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!s->source) {
      // The frame's bytes are not copied here: send_data, called next for this very frame, puts
      // them into the write from the body itself.
      const std::string_view body = s->bytes();
      std::size_t n = std::min(length, body.size() - s->offset);
      s->offset += n;
      s->progress = Clock::now();
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      if (s->offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (s->pieces.empty()) {
      if (s->ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      me.ask(id);
      return NGHTTP2_ERR_DEFERRED;
    }
    // The frame carries as many of the pieces in hand as fit, not one each: a client pays for
    // every frame, and a reply that arrives in a burst is thousands of small events.
    std::size_t n = 0;
    while (n < length && !s->pieces.empty()) {
      std::string& front = s->pieces.front();
      const std::size_t take = std::min(length - n, front.size());
      std::memcpy(buf + n, front.data(), take);  // NOLINT(bugprone-not-null-terminated-result): frame bytes
      front.erase(0, take);
      n += take;
      if (front.empty()) s->pieces.pop_front();
    }
    s->last_write = std::chrono::steady_clock::now();
    s->progress = s->last_write;
    if (s->pieces.empty() && s->ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame whose body read_body left in place: its header is copied, its `length` bytes (the
  // last ones read_body counted) are written from the body, which the write holds on to. No
  // padding is ever asked for.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source*, void* user) {
    H2Session& me = self(user);
    H2Stream* s = me.find(frame->hd.stream_id);
    if (!s || !s->shared || s->offset < length || frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    me.append_owned(reinterpret_cast<const char*>(framehd), 9);
    if (length > 0) {
      me.segments_.push_back(Segment{false, 0, s->shared->data() + (s->offset - length), length});
      me.pending_bytes_ += length;
      if (me.held_.empty() || me.held_.back() != s->shared) me.held_.push_back(s->shared);
    }
    return 0;
  }

  // Asks the stream body for what is ready, once the pieces in hand are written.
  void ask(int32_t id) {
    H2Stream* s = find(id);
    if (!s || s->asking || s->ended || !s->pieces.empty()) return;
    s->asking = true;
    auto me = shared_from_this();
    auto ex = socket_.get_executor();
    s->source->next_pieces([me, ex, id](std::optional<Pieces> pieces) {
      asio::post(ex, [me, id, pieces = std::move(pieces)]() mutable {
        if (me->closed_) return;
        H2Stream* s = me->find(id);
        if (!s) return;
        s->asking = false;
        if (s->pieces.empty()) s->progress = Clock::now();
        if (pieces) {
          for (std::string& piece : *pieces) {
            if (!piece.empty()) s->pieces.push_back(std::move(piece));
          }
        } else {
          s->ended = true;
        }
        // Only empty pieces: there is nothing to write, so ask again.
        const bool nothing = pieces && s->pieces.empty();
        nghttp2_session_resume_data(me->session_, id);
        me->flush();
        if (nothing) me->ask(id);
      });
    });
  }

  void arm_keep_alive(int32_t id) {
    H2Stream* s = find(id);
    if (!s || !s->keep_alive || s->ended) return;
    if (!s->timer) s->timer = std::make_unique<asio::steady_timer>(socket_.get_executor());
    s->timer->expires_at(s->last_write + s->keep_alive->interval);
    auto me = shared_from_this();
    s->timer->async_wait([me, id](boost::system::error_code ec) {
      if (ec || me->closed_) return;
      H2Stream* s = me->find(id);
      if (!s || s->ended) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= s->last_write + s->keep_alive->interval && s->pieces.empty()) {
        s->pieces.push_back(s->keep_alive->frame);
        s->last_write = now;
        s->progress = now;
        nghttp2_session_resume_data(me->session_, id);
        me->flush();
      }
      me->arm_keep_alive(id);
    });
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  Runtime::Impl& rt_;
  Deadlines limits_;
  asio::steady_timer deadline_;
  bool waiting_ = false;
  unsigned wait_id_ = 0;
  Clock::time_point idle_since_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::array<char, 16384> read_buf_{};
  std::string out_;
  std::vector<Segment> segments_;
  std::vector<std::shared_ptr<const std::string>> held_;  // the bodies the write in flight sends from
  std::vector<asio::const_buffer> buffers_;
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;
  Clock::time_point written_;  // the start of the write in flight, or its last step
  bool closed_ = false;
};

}  // namespace

void serve_h2c(tcp::socket socket, const std::string& first, std::shared_ptr<const Router> router, Runtime::Impl& rt,
               Deadlines deadlines) {
  auto session = std::make_shared<H2Session>(std::move(socket), std::move(router), rt, deadlines);
  session->start(first);
}

}  // namespace lumox::http
