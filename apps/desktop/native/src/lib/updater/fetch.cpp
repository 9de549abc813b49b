/*
 * Builds one GET for the shared HTTP client from the updater's options and turns its failure
 * record into a message. Any reply, whatever its status, comes back with its status and its body.
 */
#include "lib/updater/fetch.hpp"

#include <fmt/format.h>

#include "lib/commands/http_client.hpp"

namespace lumox::desktop::updater {

lumox::Result<Fetched> fetch(const std::string& url, const FetchOptions& options) {
  commands::HttpRequest request;
  request.method = "GET";
  // The address goes to libcurl as the feed gave it; it also names the download in the texts.
  request.url.href = url;
  request.url.request = url;
  if (!options.accept.empty()) request.headers.emplace_back("Accept", options.accept);
  request.max_redirects = 5;
  request.connect_deadline = std::chrono::seconds(30);
  request.reply_deadline = options.deadline;
  // A zero window leaves the low-speed check off.
  if (options.slow_window.count() > 0) {
    request.low_speed_bytes = 1024;
    request.low_speed_window = options.slow_window;
  }
  request.user_agent = "lumox-desktop-updater";
  request.body_limit = static_cast<std::size_t>(options.limit);
  request.on_body_start = options.on_start;
  request.on_body_piece = options.on_chunk;
  request.on_body_data = options.on_data;

  commands::HttpFailure why;
  auto reply = commands::http_send(request, &why);
  // The failure flags are checked in order: size, a callback's refusal, slowness. An empty
  // transport text with none of these set means the client could not be made.
  if (!reply) {
    if (why.body_too_large)
      return lumox::fail(fmt::format("the download from {} is larger than {} bytes", url, options.limit));
    if (why.body_refused) return lumox::fail(fmt::format("the download from {} was stopped", url));
    // Always the same text, even when the configured window is not 60 s.
    if (why.too_slow) return lumox::fail(kTooSlowText);
    if (why.transport.empty()) return lumox::fail("could not create an HTTP client");
    return lumox::fail(fmt::format("error sending request for url ({}): {}", url, why.transport));
  }
  Fetched out;
  // Statuses outside 2xx are not failures here.
  out.status = reply->status;
  out.body = std::move(reply->body);
  return out;
}

}  // namespace lumox::desktop::updater
