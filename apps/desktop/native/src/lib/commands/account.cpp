/*
 * Sends the sign-in and organisation commands, one POST each. start_post checks the address,
 * refuses to put a bearer token on plain http except to a loopback host, and decodes any reply
 * body as JSON, the last duplicate key winning. post_then passes that reply to a mapper,
 * tokens_from or org_info_from, which reads the status and the service's own fields.
 * auth_update_org maps the reply inline because its fallback needs the requested name. Send and
 * decode failures reach `finish` unchanged.
 */
#include "lib/commands/account.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

#include "lib/commands/http_client.hpp"
#include "lib/commands/request_url.hpp"
#include "lib/records/json_reader.hpp"
#include "lumox/text.hpp"

#ifndef LUMOX_SETTING_WORKOS_API_BASE
#error "LUMOX_SETTING_WORKOS_API_BASE comes from the build settings"
#endif

namespace lumox::commands {
namespace {

// The status is kept with the decoded body because the mappers decide success from it only after
// the body has parsed.
struct JsonReply {
  long status = 0;
  json body;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

using ReplyDone = std::function<void(Result<JsonReply>)>;

// Starts one POST of a JSON body (or of an empty one); `done` gets the reply decoded whatever its
// status, on this thread when nothing could be sent, otherwise on the thread of outgoing exchanges.
void start_post(const std::string& address, const std::string* bearer, const std::string& body, ReplyDone done) {
  // An unparsable address and a parsed one with a non-http scheme or no host fail with different
  // texts; the second quotes the normalised href.
  auto url = parse_absolute_url(address);
  if (!url) return done(fail("builder error"));
  if (!is_http_scheme(*url) || !url->has_host) return done(fail("builder error for url (" + url->href + ")"));
  // A bearer token over plain http could be read on the way; only this machine is trusted so.
  if (bearer && url->scheme == "http" && !lumox::is_loopback_host(url->host))
    return done(fail("refusing to send the access token over plain http to " + url->href));

  HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.has_body = true;
  // has_body is set even for an empty body, so auth_ensure_org posts a zero-length body under a
  // JSON content type.
  req.body = body;
  // The body is read on every status because the error text of a failed call comes from it.
  req.policy = BodyPolicy::Read;
  if (bearer) req.headers.emplace_back("authorization", "Bearer " + *bearer);
  req.headers.emplace_back("content-type", "application/json");
  http_start(std::move(req), [done = std::move(done)](Result<HttpReply> reply) {
    if (!reply) return done(std::move(reply).error());
    // A body that is not JSON fails as a decode error even when the status was an error, so the
    // status never reaches the mapper.
    auto doc = parse_json_document(reply->body, DuplicateKeys::LastWins);
    if (!doc) return done(fail("error decoding response body"));
    done(JsonReply{reply->status, std::move(*doc)});
  });
}

// Starts a POST whose reply `map` turns into the answer.
void post_then(const std::string& address, const std::string* bearer, const std::string& body,
               Result<ordered_json> (*map)(const JsonReply&), Finish finish) {
  start_post(address, bearer, body, [map, finish = std::move(finish)](Result<JsonReply> reply) {
    if (!reply) return finish(std::move(reply).error());
    finish(map(*reply));
  });
}

// Gives null for a reply that is not an object, so an array or bare text reads as having no
// fields.
const json* member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

const std::string* text_member(const json& reply, const char* key) {
  const json* v = member(reply, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Sorted keys, no indentation; invalid UTF-8 in a text is replaced rather than thrown.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string workos_authenticate_url() {
  // Without test seams the build setting is the only source; with them, a set
  // LUMOX_TEST_WORKOS_URL replaces it entirely.
  std::string base = LUMOX_SETTING_WORKOS_API_BASE;
#ifdef LUMOX_TEST_SEAMS
  if (const char* seam = std::getenv("LUMOX_TEST_WORKOS_URL")) base = seam;
#endif
  return base + "/user_management/authenticate";
}

namespace {

// The sign-in service's reply as AuthTokens, or the service's error text.
Result<ordered_json> tokens_from(const JsonReply& reply) {
  const json& r = reply.body;
  // With {"error":"invalid_grant","error_description":"Code expired"} the answer is "Code
  // expired"; with {"error_description":5} it is "authentication failed", and "error" is never
  // read.
  if (!is_success(reply.status)) {
    // The first of these keys that is present decides, even when its value is not a text.
    for (const char* key : {"error_description", "error", "message"}) {
      if (const json* v = member(r, key)) {
        if (v->is_string()) return fail(v->get<std::string>());
        return fail("authentication failed");
      }
    }
    return fail("authentication failed");
  }
  ordered_json tokens = ordered_json::object();
  const std::string* access = text_member(r, "access_token");
  const std::string* refresh = text_member(r, "refresh_token");
  const json* user = member(r, "user");
  const std::string* org = text_member(r, "organization_id");
  // A missing or non-text token becomes an empty text rather than a failure.
  tokens["access_token"] = access ? *access : "";
  tokens["refresh_token"] = refresh ? *refresh : "";
  // The user object is passed on as read, its keys in ascending order.
  tokens["user"] = user ? ordered_json(*user) : ordered_json(nullptr);
  // organization_id is null whenever it is absent or not a text.
  tokens["organization_id"] = org ? ordered_json(*org) : ordered_json(nullptr);
  return tokens;
}

}  // namespace

void workos_authenticate(const json& body, Finish finish) {
  // No bearer here, so the plain-http refusal in start_post does not apply.
  post_then(workos_authenticate_url(), nullptr, compact(body), tokens_from, std::move(finish));
}

void auth_exchange_code(const std::string& client_id, const std::string& code, const std::string& code_verifier,
                        Finish finish) {
  // json keeps its keys sorted, so the order written here does not change the body sent.
  workos_authenticate(json{{"client_id", client_id},
                           {"code", code},
                           {"code_verifier", code_verifier},
                           {"grant_type", "authorization_code"}},
                      std::move(finish));
}

void auth_refresh(const std::string& client_id, const std::string& refresh_token, Finish finish) {
  workos_authenticate(json{{"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                      std::move(finish));
}

namespace {

Result<ordered_json> org_info_from(const JsonReply& reply) {
  const json& r = reply.body;
  if (!is_success(reply.status)) {
    // Only "error" is read here; a non-text "error" falls to the generic text.
    if (const std::string* e = text_member(r, "error")) return fail(*e);
    return fail("ensure-org failed");
  }
  const std::string* org = text_member(r, "organization_id");
  // organization_id is the one field whose absence fails a successful reply.
  if (!org) return fail("no organization_id in response");
  const std::string* name = text_member(r, "name");
  const json* created = member(r, "created");
  ordered_json info = ordered_json::object();
  info["organization_id"] = *org;
  info["name"] = name ? *name : "Workspace";
  // Only a JSON true counts; "true" or 1 give false.
  info["created"] = created && created->is_boolean() && created->get<bool>();
  return info;
}

}  // namespace

void auth_ensure_org(const std::string& endpoint, const std::string& access_token, Finish finish) {
  // ensure sends an empty body; the service works from the bearer token.
  post_then(endpoint, &access_token, "", org_info_from, std::move(finish));
}

void auth_update_org(const std::string& endpoint, const std::string& access_token, const std::string& organization_id,
                     const std::string& name, Finish finish) {
  // `name` is captured by value because the reply handler runs later and may echo it.
  start_post(endpoint, &access_token, compact(json{{"name", name}, {"organization_id", organization_id}}),
             [name, finish = std::move(finish)](Result<JsonReply> reply) {
               if (!reply) return finish(std::move(reply).error());
               const json& r = reply->body;
               if (!is_success(reply->status)) {
                 if (const std::string* e = text_member(r, "error")) return finish(fail(*e));
                 return finish(fail("update-org failed"));
               }
               // The saved name from the reply wins; without one, the requested name is returned.
               if (const std::string* saved = text_member(r, "name")) return finish(ordered_json(*saved));
               finish(ordered_json(name));
             });
}

}  // namespace lumox::commands
