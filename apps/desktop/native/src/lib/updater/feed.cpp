#include "lib/updater/feed.hpp"

#include <fmt/format.h>

#include "lib/updater/minisign.hpp"

namespace lumox::desktop::updater {
namespace {

void replace_all(std::string& s, std::string_view mark, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the mark is not replaced
  // again.
  for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size()))
    s.replace(at, mark.size(), value);
}

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a non-text value both read as absent.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

lumox::Result<std::optional<Release>> read_feed(long status, std::string_view body, const SemVer& current) {
  // A 204 means no update, and its body is never read.
  if (status == 204) return std::optional<Release>{};
  if (status < 200 || status > 299) return lumox::fail(fmt::format("the update server answered HTTP {}", status));

  // Parses without exceptions. Malformed JSON comes back as a discarded value.
  auto raw = nlohmann::json::parse(body, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return lumox::fail("the update feed is not a JSON object");
  auto version = optional_text(raw, "version");
  auto url = optional_text(raw, "url");
  auto signature = optional_text(raw, "signature");
  if (!version || !url || !signature)
    return lumox::fail("the update feed lacks one of the texts version, url and signature");
  auto parsed = parse_semver(*version);
  if (!parsed) return lumox::fail("the update feed's " + parsed.error().message);
  // An older or equal version ends here, before the signature is decoded, so a bad signature on
  // such a reply is not an error.
  if (!newer(*parsed, current)) return std::optional<Release>{};
  auto sig_file = base64_decode(*signature);
  if (!sig_file) return lumox::fail("the update feed's signature is not base64");

  Release r;
  r.version = std::move(*parsed);
  r.version_text = *version;
  r.url = *url;
  r.signature = std::move(*sig_file);
  // The notes and pub_date fields are optional, and a non-text value for either is dropped rather
  // than refused.
  r.notes = optional_text(raw, "notes");
  r.date = optional_text(raw, "pub_date");
  r.raw = std::move(raw);
  return std::optional<Release>(std::move(r));
}

lumox::Result<UpdaterSettings> read_settings(const nlohmann::json& settings) {
  UpdaterSettings out;
  if (!settings.is_object()) return lumox::fail("updater settings are not an object");
  auto endpoints = settings.find("endpoints");
  // An empty list fails as if the key were missing.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return lumox::fail("updater settings name no endpoint");
  for (const auto& e : *endpoints) {
    // A single non-text endpoint fails the whole settings.
    if (!e.is_string()) return lumox::fail("an updater endpoint is not a text");
    out.endpoints.push_back(e.get<std::string>());
  }
  auto key = optional_text(settings, "pubkey");
  if (!key) return lumox::fail("updater settings have no pubkey");
  out.pubkey = *key;
  return out;
}

}  // namespace lumox::desktop::updater
