// libcurl stays inside this file: multi handles driven through libcurl's socket interface and an
// epoll set each (a wake-up touches only the sockets that are ready, so a thousand open streams
// cost nothing while they are quiet). A handle is driven either by a thread of the client's own,
// with a queue of commands through which other threads add, pause, resume and cancel transfers,
// or by an event loop of the server's (one handle per loop), whose thread then runs every
// callback of its transfers.
#include "main/net/http_client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lumox/http_status.hpp"
#include "lumox/text.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::net {

std::string send_error_text(std::string_view url) { return fmt::format("error sending request for url ({})", url); }

std::string status_error_text(int status, std::string_view url) {
  const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
  std::string_view reason = lumox::canonical_reason(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("{} ({} {}) for url ({})", kind, status, reason, url);
}

namespace {

// A header value may hold visible ASCII, spaces, tabs and bytes from 0x80 on; any other control
// byte could end the header line early, so such a request is refused before it is sent.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (unsigned char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct UrlCheck {
  bool ok = false;
  bool loopback = false;
};

UrlCheck check_url(const std::string& url) {
  UrlCheck out;
  CURLU* u = curl_url();
  if (!u) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      out.ok = s == "http" || s == "https";
      out.loopback = lumox::is_loopback_host(host);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

class Core;

class CurlTransfer final : public Transfer, public std::enable_shared_from_this<CurlTransfer> {
 public:
  CurlTransfer(std::weak_ptr<Core> core, Request req, std::shared_ptr<ResponseSink> sink)
      : core_(std::move(core)), req_(std::move(req)), sink_(std::move(sink)) {}
  ~CurlTransfer() override;

  void pause() override { want_pause_ = true; }
  void resume() override;
  void cancel() override;

  // Makes and sets up the easy handle: once, on the thread that starts the transfer, before the
  // transfer is handed to the thread that drives it.
  bool setup(long timeout_ms, bool loopback);
  // Everything below runs on the client's thread only.
  void finish(CURLcode code);
  void fail_before_start(std::string text);
  void do_resume();
  void do_cancel();

  CURL* easy() const { return easy_; }
  bool cancelled() const { return cancelled_; }
  void driven_by(Core* core) { driver_ = core; }
  // Tells the sink that the chunks of one read are over, when any came since the last time.
  void end_chunks();
  // The same between two reads of one step: the driver still tells the sink at the step's end.
  void end_chunks_of_read() {
    if (!chunks_) return;
    chunks_ = false;
    if (sink_) sink_->on_chunks_end();
  }
  const std::string& url() const { return req_.url; }

 private:
  static size_t header_cb(char* p, size_t size, size_t n, void* self);
  static size_t write_cb(char* p, size_t size, size_t n, void* self);
  static int debug_cb(CURL*, curl_infotype type, char*, size_t, void* self);
  size_t on_header(std::string_view line);
  size_t on_write(std::string_view data);

  std::weak_ptr<Core> core_;
  Core* driver_ = nullptr;  // the handle that runs the transfer, once added to it
  bool chunks_ = false;     // chunks were delivered since the sink was last told they ended
  bool listed_ = false;     // the driver will tell the sink at the end of the step at hand
  // The raw bytes of the latest read, as libcurl showed them before decoding them.
  std::uintptr_t read_begin_ = 0;
  std::uintptr_t read_end_ = 0;
  Request req_;
  std::shared_ptr<ResponseSink> sink_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;

  std::atomic<bool> want_pause_{false};
  std::atomic<bool> cancelled_{false};
  bool curl_paused_ = false;
  bool head_seen_ = false;
  bool ended_ = false;
  std::string status_error_;
  std::vector<Header> head_headers_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Without a loop, `run` drives the handle on a thread of the client's.
  explicit Core(ClientOptions opts, std::shared_ptr<EventLoop> loop = nullptr) : opts_(opts), loop_(std::move(loop)) {}
  ~Core() {
    // libcurl still tells the socket function about sockets it closes here, so the epoll set
    // outlives the handle; the loop's watch of it ends first.
    watch_.reset();
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_.get(), easy);
    active_.clear();
    multi_.reset();
  }

  bool init() {
    epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_fd_) return false;
    if (!loop_) {
      wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_fd_) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_fd_.get();
      if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) return false;
    }
    multi_.reset(curl_multi_init());
    if (!multi_) return false;
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    if (loop_) {
      std::weak_ptr<Core> weak = weak_from_this();
      watch_ = loop_->watch(
          epoll_fd_.get(),
          [weak] {
            if (auto core = weak.lock()) core->on_ready();
          },
          [weak] {
            if (auto core = weak.lock()) core->on_due();
          });
      if (!watch_) return false;
    }
    return true;
  }

  // Runs `fn` on the thread that drives the handle.
  void post(std::function<void()> fn) {
    if (loop_) {
      loop_->post([self = shared_from_this(), fn = std::move(fn)] {
        fn();
        self->finish_done();
      });
      return;
    }
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(fn));
    }
    wake();
  }

  void request_stop() {
    stop_ = true;
    wake();
  }

  void run();

  // Starts a transfer whose easy handle is set up. On a server loop, transfers start a few at a
  // time, each few in a turn of their own behind whatever else is ready: a thousand streams that
  // open at once would otherwise make their connections in one turn of milliseconds, and every
  // other connection of that loop (a /health request, a token) would wait for it.
  void add(std::shared_ptr<CurlTransfer> t) {
    if (!loop_) {
      start_now(t);
      return;
    }
    starting_.push_back(std::move(t));
    // The first of a burst asks for a turn; the ones that come before it runs wait for it.
    if (start_due_) return;
    start_due_ = true;
    ask_to_start();
  }

  // A transfer that delivered chunks during the step at hand.
  void chunks_delivered(std::shared_ptr<CurlTransfer> t) { delivered_.push_back(std::move(t)); }

  void remove(CurlTransfer* t) {
    auto it = active_.find(t->easy());
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_.get(), t->easy());
    active_.erase(it);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }

  // libcurl says which directions it waits for on a socket; the epoll set follows.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    Core& core = *static_cast<Core*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(core.epoll_fd_.get(), EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(core.epoll_fd_.get(), EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      epoll_ctl(core.epoll_fd_.get(), EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  // The next moment at which libcurl wants to run its timers (time-outs, connection starts).
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    Core& core = *static_cast<Core*>(userp);
    core.due_ = timeout_ms < 0 ? std::optional<Clock::time_point>()
                               : std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(timeout_ms));
    if (core.watch_) core.watch_->wake_at(core.due_);
    return 0;
  }

  // On the loop: the sockets that are ready, a few at a time, until none is. After each few the
  // rest waits for the loop's next turn, behind whatever became ready meanwhile: a thousand
  // streams that open at once (or a flooding transfer) take their turns with the loop's other
  // connections instead of running ahead of them for milliseconds.
  void on_ready() {
    const int n = epoll_wait(epoll_fd_.get(), events_.data(), kReadyAtOnce, 0);
    if (n <= 0) return;
    dispatch(n);
    finish_done();
    loop_->post([weak = weak_from_this()] {
      if (auto core = weak.lock()) core->on_ready();
    });
  }
  static constexpr int kReadyAtOnce = 16;

  static constexpr std::size_t kStartsAtOnce = 4;

  void start_now(const std::shared_ptr<CurlTransfer>& t) {
    if (t->cancelled()) return;
    active_[t->easy()] = t;
    t->driven_by(this);
    if (curl_multi_add_handle(multi_.get(), t->easy()) != CURLM_OK) {
      // A handle libcurl cannot take (it is out of memory) fails its transfer at once instead of
      // leaving the caller waiting for an end that never comes.
      active_.erase(t->easy());
      t->finish(CURLE_OUT_OF_MEMORY);
    }
  }

  void ask_to_start() {
    loop_->post([weak = weak_from_this()] {
      if (auto core = weak.lock()) core->start_some();
    });
  }

  void start_some() {
    start_due_ = false;
    for (std::size_t i = 0; i < kStartsAtOnce && !starting_.empty(); ++i) {
      start_now(starting_.front());
      starting_.pop_front();
    }
    // The new transfers connect now, in this turn, rather than all together at the timer's.
    act(CURL_SOCKET_TIMEOUT, 0);
    finish_done();
    if (starting_.empty()) return;
    start_due_ = true;
    ask_to_start();
  }

  void on_due() {
    due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
    finish_done();
  }

  void dispatch(int n) {
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events_[static_cast<std::size_t>(i)];
      if (wake_fd_ && ev.data.fd == wake_fd_.get()) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_.get(), &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      act(ev.data.fd, flags);
    }
  }

  void act(curl_socket_t s, int flags) {
    int running = 0;
    // The one failure here is a socket libcurl has already let go of, which needs nothing more; what
    // ended with it is read by finish_done().
    (void)curl_multi_socket_action(multi_.get(), s, flags, &running);
  }

  // After each step (a command, ready sockets, a time-out): the sinks that were given chunks
  // hear that those are all, then the transfers that ended are finished.
  void finish_done() {
    for (std::size_t i = 0; i < delivered_.size(); ++i) delivered_[i]->end_chunks();
    delivered_.clear();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_.get(), msg->easy_handle);
      active_.erase(it);
      t->finish(code);
    }
  }

  ClientOptions opts_;
  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<EventLoop::Watch> watch_;
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
  std::vector<std::shared_ptr<CurlTransfer>> delivered_;
  // Declared before the multi handle, so that they outlive it: libcurl still reports the
  // sockets it closes while the multi handle is cleaned up, and those leave the epoll set.
  lumox::UniqueFd epoll_fd_;
  lumox::UniqueFd wake_fd_;
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::optional<Clock::time_point> due_;
  std::mutex mu_;
  std::vector<std::function<void()>> commands_;
  std::atomic<bool> stop_{false};
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
  std::deque<std::shared_ptr<CurlTransfer>> starting_;  // set up, waiting for their turn to start
  bool start_due_ = false;                              // a turn to start some is asked for
};

void Core::run() {
  while (!stop_) {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(commands_);
    }
    for (auto& fn : todo) fn();
    finish_done();

    int wait_ms = 1000;
    if (due_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
    }
    // Commands may have made work for the timer (a new transfer starts from it): look at the
    // sockets without waiting then.
    if (!todo.empty()) wait_ms = 0;
    const int n = epoll_wait(epoll_fd_.get(), events_.data(), static_cast<int>(events_.size()), wait_ms);
    dispatch(n);
    if (due_ && Clock::now() >= *due_) {
      due_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    finish_done();
  }
  for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_.get(), easy);
  active_.clear();
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
}

void CurlTransfer::resume() {
  want_pause_ = false;
  if (auto core = core_.lock()) {
    core->post([self = shared_from_this()] { self->do_resume(); });
  }
}

void CurlTransfer::cancel() {
  cancelled_ = true;
  if (auto core = core_.lock()) {
    core->post([self = shared_from_this()] { self->do_cancel(); });
  }
}

void CurlTransfer::do_resume() {
  if (ended_ || cancelled_ || !curl_paused_ || want_pause_) return;
  curl_paused_ = false;
  // Unpausing may hand over the held-back bytes at once, from inside this call.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void CurlTransfer::do_cancel() {
  if (ended_) return;
  ended_ = true;
  end_chunks();
  if (auto core = core_.lock()) core->remove(this);
  sink_.reset();
}

bool CurlTransfer::setup(long timeout_ms, bool loopback) {
  easy_ = curl_easy_init();
  if (!easy_) return false;
  for (const auto& h : req_.headers) {
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return false;
    headers_ = next;
  }
  // An empty Expect header keeps curl from waiting for "100 Continue" before a larger body.
  curl_slist* next = curl_slist_append(headers_, "Expect:");
  if (!next) return false;
  headers_ = next;

  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The local model server must never be reached through a proxy from the environment.
  if (loopback) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  if (req_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH") {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body.data());
    if (req_.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::header_cb);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::write_cb);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &CurlTransfer::debug_cb);
  curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  return true;
}

// libcurl reads a busy socket up to a hundred times in one step. Each read's raw bytes pass here
// before they are decoded into chunks, so a new read is where the chunks of the last one are
// over: the sink hands those on now instead of holding them until the whole step ends. Nothing
// else that passes here (header lines with their keys, the request body, libcurl's own notes)
// is looked at or kept.
int CurlTransfer::debug_cb(CURL*, curl_infotype type, char* p, size_t n, void* self) {
  if (type != CURLINFO_DATA_IN) return 0;
  auto& t = *static_cast<CurlTransfer*>(self);
  t.end_chunks_of_read();
  t.read_begin_ = reinterpret_cast<std::uintptr_t>(p);
  t.read_end_ = t.read_begin_ + n;
  return 0;
}

size_t CurlTransfer::header_cb(char* p, size_t size, size_t n, void* self) {
  return static_cast<CurlTransfer*>(self)->on_header(std::string_view(p, size * n));
}

size_t CurlTransfer::write_cb(char* p, size_t size, size_t n, void* self) {
  return static_cast<CurlTransfer*>(self)->on_write(std::string_view(p, size * n));
}

size_t CurlTransfer::on_header(std::string_view line) {
  if (cancelled_) return 0;
  if (line.substr(0, 5) == "HTTP/") {
    head_headers_.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return line.size();  // an interim reply; the real one follows
    if (req_.fail_on_error_status && code >= 400 && code <= 599) {
      // Stopping here leaves the body unread, whatever the server does next.
      status_error_ = status_error_text(static_cast<int>(code), req_.url);
      return 0;
    }
    head_seen_ = true;
    if (sink_) sink_->on_head(ResponseHead{static_cast<int>(code), std::move(head_headers_)});
    head_headers_.clear();
    return line.size();
  }
  std::string_view l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  auto colon = l.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head_headers_.push_back(Header{std::string(l.substr(0, colon)), std::string(value)});
  }
  return line.size();
}

size_t CurlTransfer::on_write(std::string_view data) {
  if (cancelled_) return 0;
  if (want_pause_) {
    curl_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (sink_ && !data.empty()) {
    chunks_ = true;
    if (!listed_ && driver_) {
      listed_ = true;
      driver_->chunks_delivered(shared_from_this());
    }
    sink_->on_chunk(data);
    // A chunk decoded in place that ends so near the end of its read that no further chunk
    // with data fits behind it (a line end, a size line and one byte need six) is that read's
    // last: the sink hears so now rather than at the next read.
    const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
    const auto end = begin + data.size();
    if (begin >= read_begin_ && end <= read_end_ && read_end_ - end < 6) end_chunks_of_read();
  }
  return data.size();
}

void CurlTransfer::end_chunks() {
  listed_ = false;
  end_chunks_of_read();
}

void CurlTransfer::finish(CURLcode code) {
  if (ended_) return;
  ended_ = true;
  end_chunks();
  auto sink = std::move(sink_);
  if (cancelled_ || !sink) return;
  if (!status_error_.empty()) {
    sink->on_end(fail(status_error_));
  } else if (code == CURLE_OK) {
    sink->on_end(Result<void>());
  } else if (head_seen_) {
    sink->on_end(fail(std::string(kBodyError)));
  } else {
    sink->on_end(fail(send_error_text(req_.url)));
  }
}

void CurlTransfer::fail_before_start(std::string text) {
  ended_ = true;
  auto sink = std::move(sink_);
  if (sink && !cancelled_) sink->on_end(fail(std::move(text)));
}

// Transfers are spread over several multi handles, one thread each, so that a thousand busy
// streams are read by more than one core. The first handle is made with the client; each further
// one only once every handle so far has been given a number of transfers, so that a daemon that
// streams little keeps the descriptors and threads of one.
class CurlClient final : public HttpClient {
 public:
  CurlClient(std::shared_ptr<Core> first, ClientOptions options, std::size_t most) : options_(options), most_(most) {
    threads_.emplace_back([first] { first->run(); });
    cores_.push_back(std::move(first));
  }

  ~CurlClient() override {
    for (auto& core : cores_) core->request_stop();
    // The last handle may be released by a callback on one of the client's own threads; that
    // thread then finishes by itself and keeps its core alive through its own reference.
    for (auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  std::shared_ptr<Transfer> start_on(std::shared_ptr<EventLoop> loop, Request request,
                                     std::shared_ptr<ResponseSink> sink) override {
    bool valid = true;
    for (const auto& h : request.headers) {
      if (!valid_header_name(h.name) || !valid_header_value(h.value)) valid = false;
    }
    UrlCheck url = check_url(request.url);
    if (!url.ok) valid = false;
    std::shared_ptr<Core> core = loop ? on_loop(loop) : nullptr;
    if (!core) core = pick();
    auto t = std::make_shared<CurlTransfer>(core, std::move(request), std::move(sink));
    // The easy handle is made and set up here, on the calling thread (a handler's, on the
    // blocking pool), so that the thread that drives the transfer only starts it.
    if (!valid || !t->setup(static_cast<long>(options_.total_timeout.count()), url.loopback)) {
      core->post([t] { t->fail_before_start(std::string(kBuilderError)); });
    } else {
      core->post([c = core.get(), t] { c->add(t); });
    }
    return t;
  }

 private:
  // Transfers each handle is given before another one is made.
  static constexpr std::size_t kTransfersBeforeAnother = 16;

  std::shared_ptr<Core> pick() {
    std::lock_guard lock(mu_);
    if (cores_.size() < most_ && ++started_ > kTransfersBeforeAnother * cores_.size()) add_core();
    return cores_[next_++ % cores_.size()];
  }

  // The handle driven by that loop, made the first time a transfer starts there; nullptr when it
  // cannot be made, and the transfer then runs on the client's own threads.
  std::shared_ptr<Core> on_loop(const std::shared_ptr<EventLoop>& loop) {
    std::lock_guard lock(mu_);
    auto it = on_loops_.find(loop.get());
    if (it != on_loops_.end()) return it->second;
    auto core = std::make_shared<Core>(options_, loop);
    if (!core->init()) return nullptr;
    on_loops_.emplace(loop.get(), core);
    return core;
  }

  // A handle that cannot be made (no descriptor, no thread) leaves the client with those it has.
  void add_core() {
    auto core = std::make_shared<Core>(options_);
    if (!core->init()) return;
    try {
      threads_.emplace_back([core] { core->run(); });
    } catch (const std::system_error&) {
      return;
    }
    cores_.push_back(std::move(core));
  }

  ClientOptions options_;
  std::size_t most_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Core>> cores_;
  std::vector<std::thread> threads_;
  // Each keeps its loop alive; a loop that has stopped drops what is posted to it.
  std::unordered_map<EventLoop*, std::shared_ptr<Core>> on_loops_;
  std::size_t started_ = 0;
  std::size_t next_ = 0;
};

class CollectSink final : public ResponseSink {
 public:
  explicit CollectSink(std::function<void(Result<FullResponse>)> done) : done_(std::move(done)) {}
  void on_head(const ResponseHead& head) override {
    resp_.status = head.status;
    resp_.headers = head.headers;
  }
  void on_chunk(std::string_view chunk) override { resp_.body.append(chunk); }
  void on_end(Result<void> outcome) override {
    auto done = std::move(done_);
    if (!done) return;
    if (outcome) {
      done(std::move(resp_));
    } else {
      done(std::move(outcome).error());
    }
  }

 private:
  std::function<void(Result<FullResponse>)> done_;
  FullResponse resp_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(curl_easy_strerror(global));
  const std::size_t most =
      options.threads > 0 ? options.threads : std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  auto core = std::make_shared<Core>(options);
  if (!core->init()) return fail("could not create the HTTP client");
  try {
    return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(std::move(core), options, most));
  } catch (const std::system_error& e) {
    // Its thread could not be started.
    return fail(std::string("could not create the HTTP client: ") + e.what());
  }
}

std::shared_ptr<Transfer> HttpClient::start(Request request, std::shared_ptr<ResponseSink> sink) {
  return start_on(EventLoop::current(), std::move(request), std::move(sink));
}

void HttpClient::fetch(Request request, std::function<void(Result<FullResponse>)> done) {
  // A whole reply is waited for, often by a thread that blocks meanwhile: it never depends on a
  // loop that might stop first.
  start_on(nullptr, std::move(request), std::make_shared<CollectSink>(std::move(done)));
}

namespace {
thread_local std::shared_ptr<EventLoop> t_current_loop;
}  // namespace

std::shared_ptr<EventLoop> EventLoop::current() { return t_current_loop; }

EventLoop::Scope::Scope(std::shared_ptr<EventLoop> loop) : previous_(std::exchange(t_current_loop, std::move(loop))) {}

EventLoop::Scope::~Scope() { t_current_loop = std::move(previous_); }

Result<FullResponse> HttpClient::fetch_blocking(Request request) {
  std::promise<Result<FullResponse>> promise;
  auto future = promise.get_future();
  fetch(std::move(request), [&promise](Result<FullResponse> r) { promise.set_value(std::move(r)); });
  return future.get();
}

}  // namespace lumox::net
