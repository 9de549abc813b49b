// The per-workspace file of provider API keys, `.internal/secrets.json`. Nothing is kept in
// memory: every use reads the file again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumox/result.hpp"

namespace lumox::db {

struct Secrets {
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> gemini_api_key;

  bool operator==(const Secrets&) const = default;
};

// One field of a change request: leave the stored key, remove it, or set it from a text.
struct SecretChange {
  enum class Kind { keep, remove, set };
  Kind kind = Kind::keep;
  std::string text;

  static SecretChange keep() { return {}; }
  static SecretChange remove() { return {Kind::remove, {}}; }
  static SecretChange set(std::string value) { return {Kind::set, std::move(value)}; }
};

// The stored keys; a missing, unreadable, non-UTF-8 or malformed file reads as no keys.
Secrets load_secrets(std::string_view ws);

// Reads the file's text leniently: unknown keys are skipped, a known key given twice, a value of
// another type or anything after the object makes the whole text count as no keys.
Secrets parse_secrets(std::string_view text);

// The file's exact text: two-space pretty JSON, all three keys, null when absent, no final line
// feed. Fails only with the JSON writer's message.
Result<std::string> render_secrets(const Secrets& secrets);

// A text is trimmed of Unicode White_Space; an empty result removes the key like null does.
void apply_secret_update(std::optional<std::string>& stored, const SecretChange& change);

// Writes the file: `.internal` made if needed, then a new 0600 file renamed over the old one.
// Failures carry the operating system's text.
Result<void> write_secrets(std::string_view ws, const Secrets& secrets);

// Reads, changes and writes the file while no other update of the same workspace runs in this
// process, so concurrent updates of different keys lose none of them.
Result<void> update_secrets(std::string_view ws, const std::function<void(Secrets&)>& change);

}  // namespace lumox::db
