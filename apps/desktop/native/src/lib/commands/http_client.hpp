// The desktop's one seam to libcurl. Every call builds a fresh handle, sends one request and drops
// the handle again: nothing (connection, cookie, cache) outlives a call. There is no time-out of
// our own; a peer that never answers keeps the call waiting.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/commands/request_url.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

// What to do with the reply body once the final status line and headers have arrived.
enum class BodyPolicy {
  Read,                // read the whole body, whatever the status
  SkipOnErrorStatus,   // stop after the headers when the status is 400 to 599, else read it
  Discard,             // stop after the headers, whatever the status
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  ParsedUrl url;       // already checked to be http or https
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
  BodyPolicy policy = BodyPolicy::Read;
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
Result<HttpReply> http_send(const HttpRequest& request);

// "HTTP status client error (404 Not Found) for url (…)" and its server-error twin, for a reply
// whose status is 400 to 599.
std::string status_error_text(const HttpReply& reply);

// The standard reason phrase of a status code, or "" when there is none.
std::string_view canonical_reason(long status);

}  // namespace lumox::commands
