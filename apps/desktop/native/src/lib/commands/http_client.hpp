// The desktop's one seam to libcurl, for the commands and the updater alike. Every call builds a
// fresh handle, sends one request and drops the handle again: nothing (connection, cookie, cache)
// outlives a call. Unless the request asks for one, there is no time-out of our own; a peer that
// never answers keeps the call waiting (a started call holds no thread of its own meanwhile).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/commands/request_url.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

// What to do with the reply body once the final status line and headers have arrived.
enum class BodyPolicy {
  Read,               // read the whole body, whatever the status
  SkipOnErrorStatus,  // stop after the headers when the status is 400 to 599, else read it
  Discard,            // stop after the headers, whatever the status
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  ParsedUrl url;       // already checked to be http or https
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
  BodyPolicy policy = BodyPolicy::Read;
  long max_redirects = 10;
  // 0: no limit. Past either deadline the call fails like a send that failed.
  std::chrono::milliseconds connect_deadline{0};  // for the connection to be made
  std::chrono::milliseconds reply_deadline{0};    // for the whole exchange, from its start
  // When both are set, a transfer that moves fewer than `low_speed_bytes` a second over any
  // `low_speed_window` fails, however long it has run well before.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
  std::string user_agent;      // none when empty
  std::size_t body_limit = 0;  // 0: no limit; a longer body fails the call, and a longer
                               // announced Content-Length fails it before the body
  // Called before the first piece of the body with its announced length, and for every piece.
  std::function<void(std::optional<std::uint64_t> content_length)> on_body_start;
  std::function<void(std::size_t length)> on_body_piece;
  // When set, the body's pieces go here instead of into the reply's body; false stops the
  // transfer and fails the call.
  std::function<bool(std::string_view piece)> on_body_data;
};

// Why a call failed, for callers that word their own texts.
struct HttpFailure {
  bool body_too_large = false;
  bool body_refused = false;  // on_body_data said no
  bool too_slow = false;      // connected, then under the request's low-speed limit
  std::string transport;      // libcurl's description of the failure; empty when none was tried
};

struct HttpReply {
  long status = 0;
  std::string reason;  // the status line's reason phrase, possibly empty
  std::string body;    // empty when the policy stopped before the body
  std::string url;     // the normalised URL that answered (after redirects)
};

// Sends the request. Failures come back as the texts the commands show: "builder error",
// "error sending request for url (…)", "error following redirect for url (…)" and
// "request or response body error".
// `failure`, when given, is filled when the call fails.
Result<HttpReply> http_send(const HttpRequest& request, HttpFailure* failure = nullptr);

// Starts the request and returns at once; `done` gets what http_send would have given, on the one
// thread that runs every started exchange (so it must not block). The request's callbacks run on
// that thread too.
using HttpDone = std::function<void(Result<HttpReply>)>;
void http_start(HttpRequest request, HttpDone done);

// "HTTP status client error (404 Not Found) for url (…)" and its server-error twin, for a reply
// whose status is 400 to 599.
std::string status_error_text(const HttpReply& reply);

}  // namespace lumox::commands
