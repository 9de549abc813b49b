/*
 * Talks to the local daemon over HTTP. Each start_daemon_* call builds its URL from
 * daemon_base_url plus the path. exchange fills in a request with the connect deadline, an
 * optional JSON body and, for GET only, the reply deadline, then hands it to http_start.
 * with_status_rule turns 4xx and 5xx replies into errors and passes other bodies on. DELETE
 * discards the body and reports only whether the exchange completed.
 */
#include "lib/commands/daemon_client.hpp"

#include <cstdlib>

#include "lib/commands/http_client.hpp"
#include "lumox/utf8.hpp"

namespace lumox::commands {
namespace {

// Turns base + path into a request, or the builder error that the URL text earns.
Result<ParsedUrl> request_url(const std::string& path) {
  // The path is appended as given; no slash is inserted between base and path.
  const std::string text = daemon_base_url() + path;
  auto url = parse_absolute_url(text);
  if (!url) return fail("builder error");
  if (!is_http_scheme(*url) || !url->has_host) return fail("builder error for url (" + url->href + ")");
  return std::move(*url);
}

// Reads a millisecond count from a seam variable, if there is one.
void read_seam(const char* name, std::chrono::milliseconds& value) {
#ifdef LUMOX_TEST_SEAMS
  // An empty variable leaves the default; text that is not a number becomes 0 through atol.
  if (const char* text = std::getenv(name); text && *text) value = std::chrono::milliseconds(std::atol(text));
#else
  (void)name;
  (void)value;
#endif
}

enum class Waits { ForReply, ForConnectionOnly };

void exchange(const std::string& method, const std::string& path, const std::string* body, BodyPolicy policy,
              Waits waits, HttpDone done) {
  auto url = request_url(path);
  if (!url) return done(std::move(url).error());
  HttpRequest req;
  req.method = method;
  req.url = std::move(*url);
  req.policy = policy;
  const DaemonDeadlines deadlines = daemon_deadlines();
  req.connect_deadline = deadlines.connect;
  // Only GET waits under a reply deadline; writes and DELETE are bounded only by the connect
  // deadline.
  if (waits == Waits::ForReply) req.reply_deadline = deadlines.reply;
  if (body) {
    req.has_body = true;
    req.body = *body;
    req.headers.emplace_back("content-type", "application/json");
  }
  http_start(std::move(req), std::move(done));
}

HttpDone with_status_rule(BodyDone done) {
  return [done = std::move(done)](Result<HttpReply> reply) {
    if (!reply) return done(std::move(reply).error());
    // Only 400 to 599 fail; every other status, 3xx included, hands its body on as success.
    if (reply->status >= 400 && reply->status <= 599) return done(fail(status_error_text(*reply)));
    done(std::move(reply->body));
  };
}

}  // namespace

std::string daemon_base_url() {
  const char* value = std::getenv("LUMOXD_URL");
  // A LUMOXD_URL that is not valid UTF-8 is ignored in favour of the default.
  if (value && lumox::is_valid_utf8(value)) return value;
  return std::string(kDefaultDaemonUrl);
}

DaemonDeadlines daemon_deadlines() {
  DaemonDeadlines d;
  read_seam("LUMOX_TEST_DAEMON_CONNECT_MS", d.connect);
  read_seam("LUMOX_TEST_DAEMON_REPLY_MS", d.reply);
  return d;
}

void start_daemon_get(const std::string& path, BodyDone done) {
  exchange("GET", path, nullptr, BodyPolicy::SkipOnErrorStatus, Waits::ForReply, with_status_rule(std::move(done)));
}
void start_daemon_post(const std::string& path, const std::string& body, BodyDone done) {
  exchange("POST", path, &body, BodyPolicy::SkipOnErrorStatus, Waits::ForConnectionOnly,
           with_status_rule(std::move(done)));
}
void start_daemon_put(const std::string& path, const std::string& body, BodyDone done) {
  exchange("PUT", path, &body, BodyPolicy::SkipOnErrorStatus, Waits::ForConnectionOnly,
           with_status_rule(std::move(done)));
}
void start_daemon_patch(const std::string& path, const std::string& body, BodyDone done) {
  exchange("PATCH", path, &body, BodyPolicy::SkipOnErrorStatus, Waits::ForConnectionOnly,
           with_status_rule(std::move(done)));
}
void start_daemon_delete(const std::string& path, DeleteDone done) {
  // The body is discarded and the status is not checked, so any completed exchange, whatever its
  // status, finishes with an empty success.
  exchange("DELETE", path, nullptr, BodyPolicy::Discard, Waits::ForConnectionOnly,
           [done = std::move(done)](Result<HttpReply> reply) {
             if (!reply) return done(std::move(reply).error());
             done({});
           });
}

}  // namespace lumox::commands
