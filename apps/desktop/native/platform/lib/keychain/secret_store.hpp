// One secret item of the user's keyring, behind an interface so that the session commands do not
// depend on the platform library. Operations block until the keyring answers or a deadline
// passes: call them from a worker thread, never from the window's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lumox/result.hpp"

namespace lumox::keychain {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Adds the item, or replaces the data of the item that is there.
  virtual Result<void> store(const std::string& data) = 0;
  // The item's data as stored (bytes, not checked to be text); nullopt when there is no item.
  virtual Result<std::optional<std::string>> load() = 0;
  // Removes the item; no item is not an error.
  virtual Result<void> clear() = 0;
};

// How long a keyring command may take from its call, also against a Secret Service that never
// answers (D-Bus alone would give each of its calls 25 s, several of them a command).
inline constexpr std::chrono::milliseconds kDefaultKeyringDeadline{30'000};

// The Secret Service item with the attributes service = `service` and account = `account`.
// No plaintext fallback exists: without a Secret Service every call fails with its error text.
// With `called`, every operation of this store must be done within `deadline` of that moment,
// however long the command waited before it ran; without, each gets `deadline` from its start.
std::unique_ptr<SecretStore> make_secret_service_store(
    std::string service, std::string account, std::string label,
    std::chrono::milliseconds deadline = kDefaultKeyringDeadline,
    std::optional<std::chrono::steady_clock::time_point> called = std::nullopt);

}  // namespace lumox::keychain
