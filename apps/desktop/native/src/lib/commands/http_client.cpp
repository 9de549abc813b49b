#include "lib/commands/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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
    if (ex.request->body_limit != 0 && curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > ex.request->body_limit) {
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

}  // namespace

Result<HttpReply> http_send(const HttpRequest& request, HttpFailure* failure) {
  HttpFailure ignored;
  HttpFailure& why = failure ? *failure : ignored;
  why = HttpFailure{};
  ensure_curl_global();
  const std::string& shown = request.url.href;
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(name) || !valid_header_value(value)) return fail("builder error");

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("builder error");
  CURL* h = handle.get();

  Exchange ex;
  ex.request = &request;
  ex.handle = h;
  ex.policy = request.policy;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  // An empty Expect header keeps libcurl from waiting for "100 Continue" on larger bodies.
  add_header("Expect:");
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);

  curl_easy_setopt(h, CURLOPT_URL, request.url.request.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.connect_timeout_seconds > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  if (request.give_up_when_stalled) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (ex.too_large || ex.refused) {
    why.body_too_large = ex.too_large;
    why.body_refused = ex.refused;
    return fail("request or response body error");
  }
  if (rc != CURLE_OK && !ex.stopped) {
    why.transport = curl_easy_strerror(rc);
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
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
      if (auto parsed = parse_absolute_url(effective)) reply.url = parsed->href;
  }
  return reply;
}

std::string status_error_text(const HttpReply& reply) {
  std::string reason = reply.reason;
  if (reason.empty()) reason = std::string(lumox::canonical_reason(reply.status));
  if (reason.empty()) reason = "<unknown status code>";
  const char* kind = reply.status < 500 ? "HTTP status client error" : "HTTP status server error";
  return std::string(kind) + " (" + std::to_string(reply.status) + " " + reason + ") for url (" + reply.url + ")";
}

}  // namespace lumox::commands
