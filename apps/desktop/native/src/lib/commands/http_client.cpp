#include "lib/commands/http_client.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/platform/worker_pool.hpp"

#include "lumox/http_status.hpp"

namespace lumox::commands {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global state is not thread-safe to create; the first request of the process does it
// once, whichever worker thread that is.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State shared with the libcurl callbacks for one exchange.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  BodyPolicy policy = BodyPolicy::Read;
  long status = 0;
  std::string reason;
  bool location = false;
  bool redirecting = false;
  bool final_headers = false;
  bool stopped = false;
  bool body_started = false;
  bool too_large = false;
  bool refused = false;
  std::string body;
  std::uint64_t received = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim 1xx, a redirect, or the final one).
    ex.location = false;
    ex.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      ex.status = 0;
      std::size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ex.status = ex.status * 10 + (rest[i++] - '0');
      if (i < rest.size() && rest[i] == ' ') {
        auto reason = rest.substr(i + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        ex.reason = std::string(reason);
      }
    }
    return n;
  }
  if (starts_with_ci(line, "location:")) ex.location = true;
  if (line == "\r\n" || line == "\n") {
    if (ex.status >= 100 && ex.status < 200) return n;
    if (is_followed_redirect(ex.status) && ex.location) {
      ex.redirecting = true;
      return n;
    }
    ex.redirecting = false;
    ex.final_headers = true;
    // A body announced larger than the limit is refused before a byte of it is read.
    curl_off_t announced = -1;
    if (ex.request->body_limit != 0 &&
        curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) > ex.request->body_limit) {
      ex.too_large = true;
      return 0;
    }
    const bool error_status = ex.status >= 400 && ex.status <= 599;
    if (ex.policy == BodyPolicy::Discard || (ex.policy == BodyPolicy::SkipOnErrorStatus && error_status)) {
      // Returning a short count aborts the transfer at once, so a body that is large or never
      // comes is not waited for.
      ex.stopped = true;
      return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.stopped) return 0;
  const std::size_t n = size * count;
  const HttpRequest& request = *ex.request;
  if (!ex.body_started) {
    ex.body_started = true;
    if (request.on_body_start) {
      curl_off_t length = -1;
      curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      request.on_body_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                        : std::nullopt);
    }
  }
  if (request.body_limit != 0 && ex.received + n > request.body_limit) {
    ex.too_large = true;
    return 0;  // aborts the transfer
  }
  ex.received += n;
  if (request.on_body_data) {
    if (!request.on_body_data(std::string_view(data, n))) {
      ex.refused = true;
      return 0;
    }
  } else {
    ex.body.append(data, n);
  }
  if (request.on_body_piece) request.on_body_piece(n);
  return n;
}

bool valid_header_value(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::string for_url(const std::string& text, const std::string& url) { return text + " for url (" + url + ")"; }

// One exchange from its handle to its outcome: what the easy handle, the header list and the
// callbacks need stays alive here for as long as libcurl may call back.
struct Transfer {
  HttpRequest request;
  Exchange ex;
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
};

// Builds the handle for `t.request`; a request that cannot be sent gives the builder error.
Result<void> prepare(Transfer& t) {
  const HttpRequest& request = t.request;
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(name) || !valid_header_value(value)) return fail("builder error");

  t.handle.reset(curl_easy_init());
  if (!t.handle) return fail("builder error");
  CURL* h = t.handle.get();

  Exchange& ex = t.ex;
  ex.request = &request;
  ex.handle = h;
  ex.policy = request.policy;

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
    if (next) {
      // The old head is the first entry of `next`, which takes it over.
      (void)t.headers.release();
      t.headers.reset(next);
    }
  };
  // An empty Expect header keeps libcurl from waiting for "100 Continue" on larger bodies.
  add_header("Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    add_header(line);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.request.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  // Nothing outlives a call: the connection is neither taken from nor left to a cache.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (request.connect_deadline.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_deadline.count()));
  if (request.reply_deadline.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.reply_deadline.count()));
  if (request.low_speed_bytes > 0 && request.low_speed_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
  }
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  return {};
}

// Whether a timed-out exchange ended on its low-speed limit: libcurl reports that and the
// deadlines with one code, so what ran out is told apart by what had happened by then.
bool was_too_slow(Transfer& t) {
  const HttpRequest& request = t.request;
  if (request.low_speed_bytes <= 0 || request.low_speed_window.count() <= 0) return false;
  CURL* h = t.handle.get();
  curl_off_t connected_us = 0;
  curl_off_t total_us = 0;
  if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us) != CURLE_OK || connected_us <= 0) return false;
  if (request.reply_deadline.count() > 0 && curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us) == CURLE_OK &&
      total_us >= std::chrono::duration_cast<std::chrono::microseconds>(request.reply_deadline).count())
    return false;
  return true;
}

// The outcome of a finished exchange, libcurl's result code turned into the commands' texts.
Result<HttpReply> conclude(Transfer& t, CURLcode rc, HttpFailure& why) {
  Exchange& ex = t.ex;
  const std::string& shown = t.request.url.href;
  if (ex.too_large || ex.refused) {
    why.body_too_large = ex.too_large;
    why.body_refused = ex.refused;
    return fail("request or response body error");
  }
  if (rc != CURLE_OK && !ex.stopped) {
    why.transport = curl_easy_strerror(rc);
    // A deadline that passed reads like a send that failed, whether or not the headers had come.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      why.too_slow = was_too_slow(t);
      return fail(for_url("error sending request", shown));
    }
    if (ex.final_headers) return fail("request or response body error");
    if (rc == CURLE_URL_MALFORMAT) return fail("builder error");
    if (rc == CURLE_TOO_MANY_REDIRECTS || (ex.redirecting && rc == CURLE_UNSUPPORTED_PROTOCOL))
      return fail(for_url("error following redirect", shown));
    return fail(for_url("error sending request", shown));
  }

  HttpReply reply;
  reply.status = ex.status;
  reply.reason = std::move(ex.reason);
  reply.body = std::move(ex.body);
  reply.url = shown;
  long redirects = 0;
  CURL* h = t.handle.get();
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
      if (auto parsed = parse_absolute_url(effective)) reply.url = parsed->href;
  }
  return reply;
}

// The thread on which started exchanges run, all on one libcurl multi handle. It exists while
// there are exchanges and ends when the last one is done; the next start makes a new one. Many
// slow exchanges so hold one thread between them, and none of the worker pool's.
class NetworkThread {
 public:
  static NetworkThread& instance() {
    // Deliberately leaked, like the worker pool: a running thread may still use it at exit.
    static auto* network = new NetworkThread();
    return *network;
  }

  void start(std::unique_ptr<Transfer> transfer, HttpDone done) {
    std::unique_lock lock(mutex_);
    queued_.push_back(Queued{std::move(transfer), std::move(done)});
    if (multi_) {
      curl_multi_wakeup(multi_.get());
      return;
    }
    multi_.reset(curl_multi_init());
    if (multi_) {
      auto started = desktop::platform::run_on_own_thread([this] { run(); });
      if (started) return;
      multi_.reset();
    }
    // No thread (or no multi handle) can be had: every queued exchange fails as unsent.
    auto failed = std::move(queued_);
    queued_.clear();
    lock.unlock();
    for (auto& q : failed) q.done(unsent(*q.transfer));
  }

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct Queued {
    std::unique_ptr<Transfer> transfer;
    HttpDone done;
  };
  using Running = std::map<CURL*, Queued>;

  static Result<HttpReply> unsent(const Transfer& t) {
    return fail(for_url("error sending request", t.request.url.href));
  }

  // Ends every running exchange as unsent: the multi handle itself failed, so none of them can
  // go on, and none may be left waiting.
  void fail_all(Running& running) {
    for (auto& [h, r] : running) {
      curl_multi_remove_handle(multi_.get(), h);
      auto outcome = unsent(*r.transfer);
      r.transfer.reset();
      r.done(std::move(outcome));
    }
    running.clear();
  }

  void run() {
    Running running;
    for (;;) {
      std::vector<Queued> refused;
      {
        std::lock_guard lock(mutex_);
        for (auto& q : queued_) {
          CURL* h = q.transfer->handle.get();
          if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) refused.push_back(std::move(q));
          else running.emplace(h, std::move(q));
        }
        queued_.clear();
        if (running.empty() && refused.empty()) {
          // Ends under the lock, so that a start either saw this thread running (and its wake-up
          // was taken above) or finds none and makes a new one.
          multi_.reset();
          return;
        }
      }
      for (auto& q : refused) q.done(unsent(*q.transfer));
      if (running.empty()) continue;

      int still_running = 0;
      if (curl_multi_perform(multi_.get(), &still_running) != CURLM_OK) {
        fail_all(running);
        continue;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_.get(), h);
        auto it = running.find(h);
        if (it == running.end()) continue;
        Queued done = std::move(it->second);
        running.erase(it);
        HttpFailure why;
        auto outcome = conclude(*done.transfer, rc, why);
        done.transfer.reset();
        done.done(std::move(outcome));
      }
      if (!running.empty() || still_running > 0) {
        if (curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) fail_all(running);
      }
    }
  }

  std::mutex mutex_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;  // set while the thread runs
  std::vector<Queued> queued_;
};

}  // namespace

Result<HttpReply> http_send(const HttpRequest& request, HttpFailure* failure) {
  HttpFailure ignored;
  HttpFailure& why = failure ? *failure : ignored;
  why = HttpFailure{};
  ensure_curl_global();
  Transfer t;
  t.request = request;
  if (auto prepared = prepare(t); !prepared) return std::move(prepared).error();
  const CURLcode rc = curl_easy_perform(t.handle.get());
  return conclude(t, rc, why);
}

void http_start(HttpRequest request, HttpDone done) {
  ensure_curl_global();
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  if (auto prepared = prepare(*t); !prepared) return done(std::move(prepared).error());
  NetworkThread::instance().start(std::move(t), std::move(done));
}

std::string status_error_text(const HttpReply& reply) {
  std::string reason = reply.reason;
  if (reason.empty()) reason = std::string(lumox::canonical_reason(reply.status));
  if (reason.empty()) reason = "<unknown status code>";
  const char* kind = reply.status < 500 ? "HTTP status client error" : "HTTP status server error";
  return std::string(kind) + " (" + std::to_string(reply.status) + " " + reason + ") for url (" + reply.url + ")";
}

}  // namespace lumox::commands
