#include "main/chat/providers.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "main/chat/stream_parser.hpp"

namespace lumox::chat {

namespace {

using Json = nlohmann::ordered_json;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string compact(const Json& value) {
  // Texts come from request bodies and the database and are valid UTF-8; replacing keeps a bad
  // byte from turning into an exception deep inside a chat task.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json message_json(std::string_view first_key, std::string_view first, std::string_view second_key,
                  std::string_view second) {
  Json m = Json::object();
  m[std::string(first_key)] = first;
  m[std::string(second_key)] = second;
  return m;
}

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
  Json messages = Json::array();
  for (const auto& m : history) {
    // The Messages API refuses a text without anything but white space, so a stored empty or
    // blank reply (a local model's "\n\n") would fail every later request of the chat; such
    // entries are left out.
    if ((m.role == "user" || m.role == "assistant") && !trim_white_space(m.content).empty()) {
      messages.push_back(message_json("content", m.content, "role", m.role));
    }
  }
  Json body = Json::object();
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["stream"] = true;
  body["system"] = system;
  return compact(body);
}

std::string openai_body(std::string_view model, const std::vector<Message>& history, std::string_view system) {
  Json messages = Json::array();
  messages.push_back(message_json("content", system, "role", "system"));
  for (const auto& m : history) messages.push_back(message_json("content", m.content, "role", m.role));
  Json body = Json::object();
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["stream"] = true;
  return compact(body);
}

std::string ollama_body(std::string_view model, const std::vector<Message>& history, const std::string* system,
                        bool stream) {
  Json messages = Json::array();
  if (system) messages.push_back(message_json("role", "system", "content", *system));
  for (const auto& m : history) messages.push_back(message_json("role", m.role, "content", m.content));
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  return compact(body);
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
