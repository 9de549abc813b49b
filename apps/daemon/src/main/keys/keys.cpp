/*
 * Chooses a provider's API key from the workspace's secrets file first and the environment second.
 * The provider table supplies both the stored field and the variable name. Each call to
 * usable_stored_key loads the secrets again. When no stored key is usable, provider_key_status
 * reads the file twice: once itself, once through resolve_api_key.
 */
#include "main/keys/keys.hpp"

#include <cstdlib>

#include "db/secrets_file.hpp"
#include "db/text.hpp"
#include "lumox/utf8.hpp"
#include "main/chat/provider_table.hpp"

namespace lumox::keys {

namespace {

// Follows the row's pointer-to-member into the loaded secrets. Gives nullptr for an unknown
// provider or one without a stored field. The result points into `secrets` and is valid only while
// that object lives.
const std::optional<std::string>* stored_field(const db::Secrets& secrets, std::string_view provider) {
  const chat::Provider* row = chat::find_provider(provider);
  if (row == nullptr || row->stored_key == nullptr) return nullptr;
  return &(secrets.*(row->stored_key));
}

// Returns a copy, because `secrets` is a local that dies when the function returns.
std::optional<std::string> usable_stored_key(std::string_view ws, std::string_view provider) {
  const db::Secrets secrets = db::load_secrets(ws);
  const auto* field = stored_field(secrets, provider);
  if (field == nullptr || !*field || !is_usable_key(**field)) return std::nullopt;
  return **field;
}

}  // namespace

const char* provider_env_var(std::string_view provider) {
  const chat::Provider* row = chat::find_provider(provider);
  // The table's names are literals, so each view ends in a NUL.
  if (row == nullptr || row->key_variable.empty()) return nullptr;
  return row->key_variable.data();
}

bool is_usable_key(std::string_view key) { return !db::trim_unicode_whitespace(key).empty(); }

std::optional<std::string> resolve_api_key(std::optional<std::string_view> ws, std::string_view provider) {
  const char* variable = provider_env_var(provider);
  if (variable == nullptr) return std::nullopt;
  // A provider without an environment variable has already returned nothing above, so its stored
  // key is never consulted.
  if (ws) {
    if (auto stored = usable_stored_key(*ws, provider)) return stored;
  }
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!lumox::is_valid_utf8(text) || !is_usable_key(text)) return std::nullopt;
  return std::string(text);
}

records::SecretStatus provider_key_status(std::string_view ws, std::string_view provider) {
  if (auto stored = usable_stored_key(ws, provider)) return {true, key_hint(*stored), false};
  // Reached only without a usable stored key, so a key found here came from the environment; the
  // last field records that.
  if (auto found = resolve_api_key(ws, provider)) return {true, key_hint(*found), true};
  return {false, std::nullopt, false};
}

// Takes the last four scalar values rather than bytes, so a multi-byte character at the key's end
// appears whole in the hint.
std::string key_hint(std::string_view key) {
  return std::string("\xe2\x80\xa6") + std::string(db::last_scalars(key, 4));
}

}  // namespace lumox::keys
