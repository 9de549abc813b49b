// The six session storage commands. Three keep the signed-in session text in one keyring item,
// three keep it in the session file under the home folder. None of them looks inside the text.
//
// The keyring commands block until the Secret Service answers (bounded by a deadline): call them
// from a worker thread, never from the window's thread. The file commands are quick.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/keychain/secret_store.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

using nlohmann::json;
using nlohmann::ordered_json;

// Attributes of the keyring item that holds the session.
std::string auth_service();  // the application id followed by ".auth"
inline constexpr const char* kAuthAccount = "workos-session";

// When a keyring command was called: it must be answered within the keyring's deadline of that
// moment, also when it waited behind another command first.
using CalledAt = std::optional<std::chrono::steady_clock::time_point>;

// Opens the session's keyring item (opening touches no stored data).
std::unique_ptr<keychain::SecretStore> auth_entry(CalledAt called = std::nullopt);

// auth_store → null; auth_load → the stored text or null; auth_clear → null (also when absent).
Result<ordered_json> auth_store(keychain::SecretStore& entry, const std::string& session);
Result<ordered_json> auth_load(keychain::SecretStore& entry);
Result<ordered_json> auth_clear(keychain::SecretStore& entry);
Result<ordered_json> auth_store(const std::string& session, CalledAt called = std::nullopt);
Result<ordered_json> auth_load(CalledAt called = std::nullopt);
Result<ordered_json> auth_clear(CalledAt called = std::nullopt);

// HOME (or "." when it is unset or not UTF-8) / ".lumox" / "session.json", computed on every call.
std::filesystem::path session_path();

// save_session writes the text byte for byte, privately (0600) and atomically; load_session
// answers the file's text or null when there is no file; clear_session removes it (null either way).
Result<ordered_json> save_session(const std::string& text);
Result<ordered_json> load_session();
Result<ordered_json> clear_session();

}  // namespace lumox::commands
