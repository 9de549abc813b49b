#include "lib/commands/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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
  BodyPolicy policy = BodyPolicy::Read;
  long status = 0;
  std::string reason;
  bool location = false;
  bool redirecting = false;
  bool final_headers = false;
  bool stopped = false;
  std::string body;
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
  ex.body.append(data, size * count);
  return size * count;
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

Result<HttpReply> http_send(const HttpRequest& request) {
  ensure_curl_global();
  const std::string& shown = request.url.href;
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(name) || !valid_header_value(value)) return fail("builder error");

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("builder error");
  CURL* h = handle.get();

  Exchange ex;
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
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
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
  if (rc != CURLE_OK && !ex.stopped) {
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

std::string_view canonical_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_error_text(const HttpReply& reply) {
  std::string reason = reply.reason;
  if (reason.empty()) reason = std::string(canonical_reason(reply.status));
  if (reason.empty()) reason = "<unknown status code>";
  const char* kind = reply.status < 500 ? "HTTP status client error" : "HTTP status server error";
  return std::string(kind) + " (" + std::to_string(reply.status) + " " + reason + ") for url (" + reply.url + ")";
}

}  // namespace lumox::commands
