// Which API key a provider request uses, and how a key is reported without showing it. The
// workspace's secrets file and the environment are read on every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/records/records.hpp"

namespace lumox::keys {

// The environment variable of a provider of the table (its name compared exactly), or nullptr for
// any other name and for a provider that needs no key.
const char* provider_env_var(std::string_view provider);

// A key is usable when it is not empty after trimming Unicode White_Space.
bool is_usable_key(std::string_view key);

// The stored key when usable, else the environment variable's value when set, UTF-8 and usable,
// else nothing. Without a workspace only the environment counts. Keys are handed on untrimmed.
std::optional<std::string> resolve_api_key(std::optional<std::string_view> ws, std::string_view provider);

// Whether a usable key exists for the provider, its hint, and whether it came from the environment.
records::SecretStatus provider_key_status(std::string_view ws, std::string_view provider);

// "…" followed by the last four Unicode scalar values of the key, exactly as stored.
std::string key_hint(std::string_view key);

}  // namespace lumox::keys
