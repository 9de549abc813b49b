#include "lib/commands/daemon_client.hpp"

#include <glib.h>

#include <cstdlib>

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

Result<HttpReply> exchange(const std::string& method, const std::string& path, const std::string* body,
                           BodyPolicy policy) {
  auto url = request_url(path);
  if (!url) return std::move(url).error();
  HttpRequest req;
  req.method = method;
  req.url = std::move(*url);
  req.policy = policy;
  if (body) {
    req.has_body = true;
    req.body = *body;
    req.headers.emplace_back("content-type", "application/json");
  }
  return http_send(req);
}

Result<std::string> with_status_rule(Result<HttpReply> reply) {
  if (!reply) return std::move(reply).error();
  if (reply->status >= 400 && reply->status <= 599) return fail(status_error_text(*reply));
  return std::move(reply->body);
}

}  // namespace

std::string daemon_base_url() {
  const char* value = std::getenv("LUMOXD_URL");
  if (value && g_utf8_validate(value, -1, nullptr)) return value;
  return std::string(kDefaultDaemonUrl);
}

Result<std::string> daemon_get_body(const std::string& path) {
  return with_status_rule(exchange("GET", path, nullptr, BodyPolicy::SkipOnErrorStatus));
}
Result<std::string> daemon_post_body(const std::string& path, const std::string& body) {
  return with_status_rule(exchange("POST", path, &body, BodyPolicy::SkipOnErrorStatus));
}
Result<std::string> daemon_put_body(const std::string& path, const std::string& body) {
  return with_status_rule(exchange("PUT", path, &body, BodyPolicy::SkipOnErrorStatus));
}
Result<std::string> daemon_patch_body(const std::string& path, const std::string& body) {
  return with_status_rule(exchange("PATCH", path, &body, BodyPolicy::SkipOnErrorStatus));
}

Result<void> daemon_delete(const std::string& path) {
  auto reply = exchange("DELETE", path, nullptr, BodyPolicy::Discard);
  if (!reply) return std::move(reply).error();
  return {};
}

}  // namespace lumox::commands
