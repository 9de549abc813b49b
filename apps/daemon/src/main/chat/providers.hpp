// Which provider answers a chat, where it lives, and the requests each one is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/net/http_client.hpp"

namespace lumox::chat {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr std::string_view kOllama = "ollama";

inline constexpr std::string_view OLLAMA_BASE_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 4096;

inline constexpr std::string_view kNoAnthropicKey = "No Anthropic API key. Add one in Settings.";
inline constexpr std::string_view kNoOpenAiKey = "No OpenAI API key. Add one in Settings.";

struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;
};

// The base URLs of the three providers, without the endpoint paths.
struct Endpoints {
  std::string anthropic{kAnthropicBaseUrl};
  std::string openai{kOpenAiBaseUrl};
  std::string ollama{OLLAMA_BASE_URL};

  // The fixed hosts; a build with test seams lets LUMOX_TEST_*_URL point them at loopback fakes.
  static Endpoints from_environment();
};

// The provider of a model name, by the name's beginning, compared byte by byte.
std::string_view provider_for_model(std::string_view model);

// The name sent to a cloud provider: one "anthropic/" or "openai/" prefix removed.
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

}  // namespace lumox::chat
