/*
 * Builds the wire text of provider replies and serves it from one loopback HTTP server. The
 * builder functions return whole bodies as strings. `pieces` cuts a body into `FakeStep`s, and
 * `sse_reply`, `ndjson_reply` and `json_reply` wrap those steps with headers and framing into a
 * `FakeReply`. `FakeProviders` keeps one reply queue per path under `mu_`. The server's handler
 * calls `next` for each request, which hands out the queue front, pops it only while more than one
 * reply remains, and answers unscripted or empty paths with a 404.
 */
#include "support/fake_providers.hpp"

#include <nlohmann/json.hpp>

namespace lumox::test {

namespace {

// Encodes the text as a JSON string literal, so tokens holding quotes, backslashes or newlines
// still give valid JSON. For example, a"b becomes "a\"b".
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// One server-sent event: an event line, a data line and the blank line that ends the event. `crlf`
// picks the line end used for all three.
std::string event(const std::string& name, const std::string& data, bool crlf) {
  const char* nl = crlf ? "\r\n" : "\n";
  return "event: " + name + nl + "data: " + data + nl + nl;
}

}  // namespace

// Events are written in this order: message_start, content_block_start, ping, one
// content_block_delta per token, content_block_stop, message_delta, message_stop. An empty
// `tokens` gives the same stream with no deltas.
std::string anthropic_stream(const std::vector<std::string>& tokens, bool crlf) {
  std::string out;
  out += event("message_start",
               R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
               R"("content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,)"
               R"("usage":{"input_tokens":12,"output_tokens":1}}})",
               crlf);
  out += event("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", crlf);
  // Unlike the other events, the ping's data has a space after its colon.
  out += event("ping", R"({"type": "ping"})", crlf);
  for (const auto& t : tokens) {
    out += event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + quoted(t) + "}}",
                 crlf);
  }
  out += event("content_block_stop", R"({"type":"content_block_stop","index":0})", crlf);
  out += event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
               R"("usage":{"output_tokens":15}})",
               crlf);
  out += event("message_stop", R"({"type":"message_stop"})", crlf);
  return out;
}

// A single error event of type overloaded_error carrying `message`, with no message_start before
// it.
std::string anthropic_error_event(const std::string& message, bool crlf) {
  return event("error", R"({"type":"error","error":{"type":"overloaded_error","message":)" + quoted(message) + "}}",
               crlf);
}

// Each chunk is only a data line plus a blank line, with no event lines. The stream ends with an
// empty delta whose finish_reason is "stop", then the [DONE] line.
std::string openai_stream(const std::vector<std::string>& tokens, bool crlf) {
  const std::string nl = crlf ? "\r\n" : "\n";
  // `delta` and `finish` are spliced in as raw JSON text. Callers therefore pass "null" or
  // "\"stop\"", not plain words.
  auto chunk = [&](const std::string& delta, const std::string& finish) {
    return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
           "\"model\":\"gpt-4o\",\"system_fingerprint\":null,\"choices\":[{\"index\":0,\"delta\":" +
           delta + ",\"logprobs\":null,\"finish_reason\":" + finish + "}]}" + nl + nl;
  };
  std::string out = chunk(R"({"role":"assistant","content":"","refusal":null})", "null");
  // Like the real service, the opening chunk carries the role, an empty content and no refusal.
  for (const auto& t : tokens) out += chunk("{\"content\":" + quoted(t) + "}", "null");
  out += chunk("{}", "\"stop\"");
  out += "data: [DONE]" + nl + nl;
  return out;
}

// Unlike `openai_stream`, this always ends lines with LF and has no CRLF choice.
std::string openai_refusal_stream(const std::vector<std::string>& pieces) {
  auto chunk = [&](const std::string& delta, const std::string& finish) {
    return "data: {\"id\":\"chatcmpl-2\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
           "\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_1\",\"choices\":[{\"index\":0,"
           "\"delta\":" +
           delta + ",\"logprobs\":null,\"finish_reason\":" + finish + "}]}\n\n";
  };
  // A refused request opens with a null content and an empty refusal, then streams the refusal.
  std::string out = chunk(R"({"role":"assistant","content":null,"refusal":""})", "null");
  // Each piece becomes one chunk whose delta carries only a refusal field.
  for (const auto& p : pieces) out += chunk("{\"refusal\":" + quoted(p) + "}", "null");
  out += chunk("{}", "\"stop\"");
  out += "data: [DONE]\n\n";
  return out;
}

// A lone data line with an error object and no choices. Nothing, not even [DONE], follows it here.
std::string openai_error_chunk(const std::string& message) {
  return "data: {\"error\":{\"message\":" + quoted(message) +
         ",\"type\":\"server_error\",\"param\":null,\"code\":null}}\n\n";
}

// Writes one JSON object per line, with done:false for each token. A final done:true line follows,
// with empty content and done_reason "stop". An empty `tokens` gives only that final line.
std::string ollama_stream(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    out += R"({"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":)" +
           quoted(t) + R"(},"done":false})" + "\n";
  }
  out += R"({"model":"llama3","created_at":"2024-01-01T00:00:01Z","message":{"role":"assistant","content":""},)"
         R"("done_reason":"stop","done":true,"total_duration":1000,"eval_count":3})"
         "\n";
  return out;
}

std::string ollama_error_line(const std::string& message) {
  // The whole line: a failure after the reply began carries nothing but the message.
  return "{\"error\":" + quoted(message) + "}\n";
}

// A single object with done:true and no trailing newline, as a non-streaming body.
std::string ollama_reply(const std::string& content) {
  return R"({"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":)" +
         quoted(content) + R"(},"done_reason":"stop","done":true,"total_duration":1000})";
}

// ordered_json keeps keys in insertion order, so the dump lists them as written here. Each tag's
// name fills both name and model, and its family fills family and the one-item families list. An
// empty `tags` gives {"models":[]}.
std::string ollama_tags(const std::vector<FakeTag>& tags) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const auto& t : tags) {
    models.push_back({{"name", t.name},
                      {"model", t.name},
                      {"modified_at", "2024-01-01T00:00:00Z"},
                      {"size", t.size},
                      {"digest", "abc"},
                      {"details",
                       {{"parent_model", ""},
                        {"format", "gguf"},
                        {"family", t.family},
                        {"families", {t.family}},
                        {"parameter_size", "8B"},
                        {"quantization_level", "Q4_0"}}}});
  }
  return nlohmann::ordered_json{{"models", models}}.dump();
}

// Gives a single step holding the whole body when n is 0 or n is at least the body's size, so an
// empty body gives one empty step. Otherwise the body is cut into n-byte steps with a shorter last
// one: 10 bytes with n = 4 give 4, 4 and 2.
std::vector<FakeStep> pieces(const std::string& body, size_t n) {
  std::vector<FakeStep> out;
  if (n == 0 || n >= body.size()) {
    out.push_back(FakeStep{body, nullptr, nullptr, {}});
    return out;
  }
  for (size_t i = 0; i < body.size(); i += n) out.push_back(FakeStep{body.substr(i, n), nullptr, nullptr, {}});
  return out;
}

// Status, reason and framing stay at FakeReply's defaults; only the headers and body are set.
FakeReply sse_reply(std::vector<FakeStep> steps) {
  FakeReply r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.body = std::move(steps);
  return r;
}

FakeReply ndjson_reply(std::vector<FakeStep> steps) {
  FakeReply r;
  r.headers.emplace_back("content-type", "application/x-ndjson");
  r.body = std::move(steps);
  return r;
}

// Status 200 gets the reason OK and any other status gets Error. The body is one step sent with
// Length framing.
FakeReply json_reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers.emplace_back("content-type", "application/json; charset=utf-8");
  r.body.push_back(FakeStep{std::move(body), nullptr, nullptr, {}});
  r.framing = FakeReply::Framing::Length;
  return r;
}

// Builds the reply through `json_reply`, then replaces the reason chosen there.
FakeReply status_reply(int status, std::string reason, std::string body) {
  FakeReply r = json_reply(status, std::move(body));
  r.reason = std::move(reason);
  return r;
}

// Members are built in declaration order, so `mu_` and `scripts_` exist before `server_` can call
// `next`. They are destroyed in reverse order, so the server goes first.
FakeProviders::FakeProviders() : server_([this](const RecordedRequest& req) { return next(req); }) {}

void FakeProviders::script(const std::string& path, FakeReply reply) {
  script(path, std::vector<FakeReply>{std::move(reply)});
}

// Replaces any earlier queue for the path under the same lock `next` takes. An empty `replies`
// leaves an empty queue, which `next` answers with a 404.
void FakeProviders::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[path];
  q.clear();
  for (auto& r : replies) q.push_back(std::move(r));
}

// Compares the whole target, query included. A request to "/api/tags?x=1" is therefore not counted
// under "/api/tags", even though `next` served it from that path's queue.
std::vector<RecordedRequest> FakeProviders::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

FakeReply FakeProviders::next(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  // Drops the query before the lookup: "/api/chat?x=1" becomes "/api/chat". With no '?', find
  // gives npos and substr keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) {
    FakeReply r = status_reply(404, "Not Found", "404 page not found");
    return r;
  }
  // The front reply is copied and popped only when others remain behind it. Scripting [A, B]
  // therefore answers A, then B, then B for every later request.
  FakeReply r = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

}  // namespace lumox::test
