/*
 * Derives a workspace's folders and files under $HOME/.lumox/workspaces, turns names into
 * lower-case slugs with ICU, and builds project, chat and skill ids from the clock. Every path
 * function builds on workspace_dir, which builds on home_base.
 */
#include "db/paths.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "lumox/utf8.hpp"

namespace lumox::db {

namespace fs = std::filesystem;

// Falls back to the current folder when HOME is unset or not valid UTF-8, so every path built from
// it becomes relative.
fs::path home_base() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fs::path(".");
  std::string_view value(home);
  if (!is_valid_utf8(value)) return fs::path(".");
  return fs::path(std::string(value));
}

fs::path workspace_dir(std::string_view ws) {
  return home_base() / ".lumox" / "workspaces" / fs::path(std::string(ws));
}

fs::path internal_dir(std::string_view ws) { return workspace_dir(ws) / ".internal"; }

fs::path database_path(std::string_view ws) { return internal_dir(ws) / "lumox.db"; }

fs::path project_dir(std::string_view ws, std::string_view folder) {
  return workspace_dir(ws) / "projects" / fs::path(std::string(folder));
}

fs::path skills_dir(std::string_view ws) { return workspace_dir(ws) / "skills"; }

fs::path secrets_path(std::string_view ws) { return internal_dir(ws) / "secrets.json"; }

namespace {

bool is_slug_alphanumeric(UChar32 c) {
  // ASCII letters and digits are tested directly; other code points count when alphabetic or of a
  // numeric category, so a letter such as 'é' stays in a slug.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The full default lower-case mapping of one code point on its own. Mapping each code point in
// isolation keeps context rules out: a capital sigma is always 'σ', never the final form.
void append_lower(std::string& out, UChar32 c) {
  UChar source[2];
  std::int32_t source_len = 0;
  U16_APPEND_UNSAFE(source, source_len, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale: no language-specific rules such as the Turkish dotless i.
  const std::int32_t lowered_len = u_strToLower(lowered, 8, source, source_len, "", &status);
  // If ICU reports a failure, the code point is appended unchanged.
  const UChar* units = U_SUCCESS(status) ? lowered : source;
  const std::int32_t count = U_SUCCESS(status) ? lowered_len : source_len;
  std::int32_t i = 0;
  while (i < count) {
    UChar32 mapped = 0;
    U16_NEXT(units, i, count, mapped);
    char bytes[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, mapped);
    out.append(bytes, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Example: "Hello, World!" gives "hello", then one dash for ", " since a dash follows only text
// and never doubles, then "world"; the dash for '!' is stripped at the end, giving "hello-world".
// A name with no letters or digits gives "project".
std::string slugify(std::string_view name) {
  std::string out;
  bool last_was_dash = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Ill-formed bytes cannot reach here from JSON text; if they do they act as separators.
    if (c >= 0 && is_slug_alphanumeric(c)) {
      append_lower(out, c);
      last_was_dash = false;
    } else if (!last_was_dash && !out.empty()) {
      out.push_back('-');
      last_was_dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "project";
  return out;
}

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string nanos_hex() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Keeps only the nanoseconds within the current second, made non-negative for times before the
  // epoch, so the value lies in 0 to 999999999.
  auto sub = nanos % 1'000'000'000;
  if (sub < 0) sub += 1'000'000'000;
  return nanos_hex_of(static_cast<std::uint32_t>(sub));
}

// Lower-case hex without padding: 500000000 gives "1dcd6500".
std::string nanos_hex_of(std::uint32_t nanos) { return fmt::format("{:x}", nanos); }

// Example: secs 100 and hex "1dcd6500" give "proj_100_1dcd6500".
std::string project_id(std::int64_t secs, std::string_view hex) { return fmt::format("proj_{}_{}", secs, hex); }

std::string chat_id(std::int64_t secs, std::string_view hex) { return fmt::format("c_{}_{}", secs, hex); }

std::string skill_id(std::string_view folder) {
  std::string id = "skill_";
  // Each '/' becomes '_': folder "a/b" gives "skill_a_b".
  for (char ch : folder) id.push_back(ch == '/' ? '_' : ch);
  return id;
}

}  // namespace lumox::db
