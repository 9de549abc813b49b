// Which provider answers a chat, where it lives, and the requests each one is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/chat/provider_table.hpp"
#include "main/net/http_client.hpp"

namespace lumox::chat {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 4096;

struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;
};

// The base URLs of the providers of each dialect, without the endpoint paths.
struct Endpoints {
  std::string anthropic{kAnthropicBaseUrl};
  std::string openai{kOpenAiBaseUrl};
  std::string ollama{OLLAMA_BASE_URL};

  std::string& of(Dialect dialect);
  const std::string& of(Dialect dialect) const { return const_cast<Endpoints*>(this)->of(dialect); }

  // The table's hosts; a build with test seams lets each row's LUMOX_TEST_*_URL point its host at a
  // loopback fake.
  static Endpoints from_environment();
};

// The provider of a model name, by the name's beginning, compared byte by byte.
std::string_view provider_for_model(std::string_view model);

// The name sent to a cloud provider: one routing prefix of the table ("anthropic/", "openai/")
// removed.
std::string_view strip_provider_prefix(std::string_view model);

// Request bodies as compact JSON.
std::string anthropic_body(std::string_view model, const std::vector<Message>& history, std::string_view system);
std::string openai_body(std::string_view model, const std::vector<Message>& history, std::string_view system);
// With a system prompt it goes first as a "system" message; the non-streaming reply sends none.
std::string ollama_body(std::string_view model, const std::vector<Message>& history, const std::string* system,
                        bool stream);

net::Request anthropic_request(const Endpoints& ep, std::string_view key, std::string body);
net::Request openai_request(const Endpoints& ep, std::string_view key, std::string body);
net::Request ollama_chat_request(const Endpoints& ep, std::string body);

// The streaming chat request of a provider's dialect: the body and the request it goes in. `key`
// is the resolved key of a provider that needs one.
net::Request chat_request(const Provider& provider, const Endpoints& ep, std::string_view key, std::string_view model,
                          const std::vector<Message>& history, const std::string& system);

}  // namespace lumox::chat
