#include "main/chat/providers.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lumox/utf8.hpp"
#include "main/chat/stream_parser.hpp"
#include "main/records/json_text.hpp"

namespace lumox::chat {

namespace {

using Json = nlohmann::ordered_json;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A body written straight into one string that has room for it from the start. Building a tree
// of values first copied every text of the history into it, and dumping the tree copied it again
// into a string that doubled as it grew, so each request held a long chat three to four times
// over, and the freed copies stayed behind in the heaps of the threads that made them.
class Body {
 public:
  explicit Body(const std::vector<Message>& history, std::size_t extra) {
    std::size_t bytes = extra + 128;
    for (const auto& m : history) bytes += m.role.size() + m.content.size() + 32;
    // Room for a few escapes as well; a text full of them grows the string once more.
    out_.reserve(bytes + bytes / 16);
  }

  void raw(std::string_view bytes) { out_.raw(bytes); }

  // Texts come from request bodies and the database and are valid UTF-8; one that is not has its
  // bad bytes replaced, as the JSON library's writer does, rather than failing deep inside a chat
  // task.
  void string(std::string_view text) {
    if (lumox::is_valid_utf8(text)) return out_.string(text);
    out_.raw(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // One message object of two members, in the order given.
  void message(std::string_view first_key, std::string_view first, std::string_view second_key,
               std::string_view second) {
    if (messages_++ > 0) raw(",");
    raw("{\"");
    raw(first_key);
    raw("\":");
    string(first);
    raw(",\"");
    raw(second_key);
    raw("\":");
    string(second);
    raw("}");
  }

  std::string take() { return std::move(out_.text()); }

 private:
  records::JsonText out_;
  std::size_t messages_ = 0;
};

}  // namespace

std::string& Endpoints::of(Dialect dialect) {
  switch (dialect) {
    case Dialect::anthropic: return anthropic;
    case Dialect::openai: return openai;
    case Dialect::ollama: break;
  }
  return ollama;
}

Endpoints Endpoints::from_environment() {
  Endpoints ep;
  for (const Provider& p : kProviders) {
    if (!p.dialect) continue;
    ep.of(*p.dialect) = std::string(p.base_url);
#ifdef LUMOX_TEST_SEAMS
    if (const char* v = std::getenv(std::string(p.base_url_seam).c_str()); v && *v) ep.of(*p.dialect) = v;
#endif
  }
  return ep;
}

const Provider& chat_provider_for_model(std::string_view model) {
  const Provider* rest = nullptr;
  for (const Provider& p : kProviders) {
    if (!p.dialect) continue;
    if (p.model_prefixes.empty() && rest == nullptr) rest = &p;
    for (std::string_view prefix : p.model_prefixes) {
      if (starts_with(model, prefix)) return p;
    }
  }
  return *rest;
}

std::string_view provider_for_model(std::string_view model) { return chat_provider_for_model(model).name; }

std::string_view strip_provider_prefix(std::string_view model) {
  for (const Provider& p : kProviders) {
    if (!p.routing_prefix.empty() && starts_with(model, p.routing_prefix)) return model.substr(p.routing_prefix.size());
  }
  return model;
}

net::Request chat_request(const Provider& provider, const Endpoints& ep, std::string_view key, std::string_view model,
                          const std::vector<Message>& history, const std::string& system) {
  switch (*provider.dialect) {
    case Dialect::anthropic: return anthropic_request(ep, key, anthropic_body(model, history, system));
    case Dialect::openai: return openai_request(ep, key, openai_body(model, history, system));
    case Dialect::ollama: break;
  }
  return ollama_chat_request(ep, ollama_body(model, history, &system, /*stream=*/true));
}

std::string anthropic_body(std::string_view model, const std::vector<Message>& history, std::string_view system) {
  Body body(history, model.size() + system.size());
  body.raw("{\"max_tokens\":");
  body.raw(std::to_string(kAnthropicMaxTokens));
  body.raw(",\"messages\":[");
  for (const auto& m : history) {
    // The Messages API refuses a text without anything but white space, so a stored empty or
    // blank reply (a local model's "\n\n") would fail every later request of the chat; such
    // entries are left out.
    if ((m.role == "user" || m.role == "assistant") && !trim_white_space(m.content).empty()) {
      body.message("content", m.content, "role", m.role);
    }
  }
  body.raw("],\"model\":");
  body.string(model);
  body.raw(",\"stream\":true,\"system\":");
  body.string(system);
  body.raw("}");
  return body.take();
}

std::string openai_body(std::string_view model, const std::vector<Message>& history, std::string_view system) {
  Body body(history, model.size() + system.size());
  body.raw("{\"messages\":[");
  body.message("content", system, "role", "system");
  for (const auto& m : history) body.message("content", m.content, "role", m.role);
  body.raw("],\"model\":");
  body.string(model);
  body.raw(",\"stream\":true}");
  return body.take();
}

std::string ollama_body(std::string_view model, const std::vector<Message>& history, const std::string* system,
                        bool stream) {
  Body body(history, model.size() + (system ? system->size() : 0));
  body.raw("{\"model\":");
  body.string(model);
  body.raw(",\"messages\":[");
  if (system) body.message("role", "system", "content", *system);
  for (const auto& m : history) body.message("role", m.role, "content", m.content);
  body.raw("],\"stream\":");
  body.raw(stream ? "true" : "false");
  body.raw("}");
  return body.take();
}

net::Request anthropic_request(const Endpoints& ep, std::string_view key, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = ep.anthropic + "/v1/messages";
  r.headers = {{"x-api-key", std::string(key), true},
               {"anthropic-version", std::string(kAnthropicVersion)},
               {"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

net::Request openai_request(const Endpoints& ep, std::string_view key, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = ep.openai + "/v1/chat/completions";
  r.headers = {{"authorization", "Bearer " + std::string(key), true}, {"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

net::Request ollama_chat_request(const Endpoints& ep, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = ep.ollama + "/api/chat";
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace lumox::chat
