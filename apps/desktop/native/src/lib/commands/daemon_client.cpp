#include "lib/commands/daemon_client.hpp"

#include <glib.h>

#include <cstdlib>
#include <future>

#include "lib/commands/http_client.hpp"

namespace lumox::commands {
namespace {

// Turns base + path into a request, or the builder error that the URL text earns.
Result<ParsedUrl> request_url(const std::string& path) {
  const std::string text = daemon_base_url() + path;
  auto url = parse_absolute_url(text);
  if (!url) return fail("builder error");
  if (!is_http_scheme(*url) || !url->has_host) return fail("builder error for url (" + url->href + ")");
  return std::move(*url);
}

// Reads a millisecond count from a seam variable, if there is one.
void read_seam(const char* name, std::chrono::milliseconds& value) {
#ifdef LUMOX_TEST_SEAMS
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
    if (reply->status >= 400 && reply->status <= 599) return done(fail(status_error_text(*reply)));
    done(std::move(reply->body));
  };
}

// Runs a started call to its end on the calling thread.
template <class T, class Start>
Result<T> wait_for(Start start) {
  std::promise<Result<T>> outcome;
  auto future = outcome.get_future();
  start([&outcome](Result<T> r) { outcome.set_value(std::move(r)); });
  return future.get();
}

}  // namespace

std::string daemon_base_url() {
  const char* value = std::getenv("LUMOXD_URL");
  if (value && g_utf8_validate(value, -1, nullptr)) return value;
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
  exchange("DELETE", path, nullptr, BodyPolicy::Discard, Waits::ForConnectionOnly,
           [done = std::move(done)](Result<HttpReply> reply) {
             if (!reply) return done(std::move(reply).error());
             done({});
           });
}

Result<std::string> daemon_get_body(const std::string& path) {
  return wait_for<std::string>([&](BodyDone done) { start_daemon_get(path, std::move(done)); });
}
Result<std::string> daemon_post_body(const std::string& path, const std::string& body) {
  return wait_for<std::string>([&](BodyDone done) { start_daemon_post(path, body, std::move(done)); });
}
Result<std::string> daemon_put_body(const std::string& path, const std::string& body) {
  return wait_for<std::string>([&](BodyDone done) { start_daemon_put(path, body, std::move(done)); });
}
Result<std::string> daemon_patch_body(const std::string& path, const std::string& body) {
  return wait_for<std::string>([&](BodyDone done) { start_daemon_patch(path, body, std::move(done)); });
}
Result<void> daemon_delete(const std::string& path) {
  return wait_for<void>([&](DeleteDone done) { start_daemon_delete(path, std::move(done)); });
}

}  // namespace lumox::commands
