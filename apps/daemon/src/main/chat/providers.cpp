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

Endpoints Endpoints::from_environment() {
  Endpoints ep;
#ifdef LUMOX_TEST_SEAMS
  if (const char* v = std::getenv("LUMOX_TEST_ANTHROPIC_URL"); v && *v) ep.anthropic = v;
  if (const char* v = std::getenv("LUMOX_TEST_OPENAI_URL"); v && *v) ep.openai = v;
  if (const char* v = std::getenv("LUMOX_TEST_OLLAMA_URL"); v && *v) ep.ollama = v;
#endif
  return ep;
}

std::string_view provider_for_model(std::string_view model) {
  if (starts_with(model, "claude") || starts_with(model, "anthropic/")) return kAnthropic;
  if (starts_with(model, "gpt") || starts_with(model, "o1") || starts_with(model, "o3") ||
      starts_with(model, "o4") || starts_with(model, "openai/")) {
    return kOpenAi;
  }
  return kOllama;
}

std::string_view strip_provider_prefix(std::string_view model) {
  if (starts_with(model, "anthropic/")) return model.substr(10);
  if (starts_with(model, "openai/")) return model.substr(7);
  return model;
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
