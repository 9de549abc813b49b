// The chat providers the daemon knows, one row each. The chat task, the keys, the model list and
// the workspace's key settings all read this table: adding a provider is one row here (and, for
// a new wire format, its dialect's request body and reply parser).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/secrets_file.hpp"
#include "main/chat/stream_parser.hpp"

namespace lumox::chat {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kGemini = "gemini";

inline constexpr std::string_view OLLAMA_BASE_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";

inline constexpr std::string_view kNoAnthropicKey = "No Anthropic API key. Add one in Settings.";
inline constexpr std::string_view kNoOpenAiKey = "No OpenAI API key. Add one in Settings.";

// A model the list offers while the provider's key resolves.
struct HostedModel {
  std::string_view name;
  std::string_view family;
};

struct Provider {
  std::string_view name;           // in model lists, key settings and the secrets record
  std::string_view base_url;       // the API's base, without the endpoint paths
  std::string_view base_url_seam;  // the LUMOX_TEST_* variable that replaces it in seams builds
  std::optional<Dialect> dialect;  // how chats are sent and read; none: the key is kept only
  // Model names that go to this provider, by their beginning, compared byte by byte. The chat
  // provider without any takes every name the rows before it did not.
  std::span<const std::string_view> model_prefixes;
  std::string_view routing_prefix;                      // removed from the model name before it is sent
  std::string_view key_variable;                        // the environment variable of its key; empty: needs none
  std::optional<std::string> db::Secrets::*stored_key;  // the key kept in the workspace
  std::string_view missing_key;                         // the chat's error when no key resolves
  std::span<const HostedModel> hosted_models;
};

inline constexpr std::string_view kAnthropicPrefixes[] = {"claude", "anthropic/"};
inline constexpr std::string_view kOpenAiPrefixes[] = {"gpt", "o1", "o3", "o4", "openai/"};

inline constexpr HostedModel kAnthropicModels[] = {
    {"claude-sonnet-4-20250514", "claude"},
    {"claude-opus-4-20250514", "claude"},
    {"claude-haiku-4-5-20251001", "claude"},
};
inline constexpr HostedModel kOpenAiModels[] = {
    {"gpt-4o", "gpt"},
    {"gpt-4o-mini", "gpt"},
    {"o3-mini", "gpt"},
    {"o1", "gpt"},
};

inline constexpr Provider kProviders[] = {
    {kAnthropic, kAnthropicBaseUrl, "LUMOX_TEST_ANTHROPIC_URL", Dialect::anthropic, kAnthropicPrefixes, "anthropic/",
     "ANTHROPIC_API_KEY", &db::Secrets::anthropic_api_key, kNoAnthropicKey, kAnthropicModels},
    {kOpenAi, kOpenAiBaseUrl, "LUMOX_TEST_OPENAI_URL", Dialect::openai, kOpenAiPrefixes, "openai/", "OPENAI_API_KEY",
     &db::Secrets::openai_api_key, kNoOpenAiKey, kOpenAiModels},
    {kOllama, OLLAMA_BASE_URL, "LUMOX_TEST_OLLAMA_URL", Dialect::ollama, {}, {}, {}, nullptr, {}, {}},
    {kGemini, {}, {}, std::nullopt, {}, {}, "GEMINI_API_KEY", &db::Secrets::gemini_api_key, {}, {}},
};

// The row of a provider name (compared exactly), or nullptr.
inline const Provider* find_provider(std::string_view name) {
  for (const Provider& p : kProviders) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The chat provider of a model name: the first row with a dialect one of whose beginnings the name
// has, else the row with a dialect and no beginnings.
const Provider& chat_provider_for_model(std::string_view model);

}  // namespace lumox::chat
