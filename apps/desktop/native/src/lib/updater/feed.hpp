// The update feed: the endpoint template with its three marks, and the release record the
// server answers for this target, architecture and running version.
//
// Feed reply: 204 (or 200 with a version that is not newer) means no update; otherwise a JSON
// object {"version": "0.0.3", "url": "https://…/lumox-0.0.3-linux-x86_64.tar.gz",
// "signature": Base64 of the archive's .minisig file, "notes": text?, "pub_date": text?}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/updater/semver.hpp"
#include "lumox/result.hpp"

namespace lumox::desktop::updater {

// The implicit moves can throw only through the JSON value's allocator.
struct Release {  // NOLINT(bugprone-exception-escape)
  SemVer version;
  std::string version_text;  // as the feed wrote it
  std::string url;           // the signed archive
  std::string signature;     // the .minisig file's text
  std::optional<std::string> notes;
  std::optional<std::string> date;
  nlohmann::json raw;  // the feed's whole reply
};

// Fills {{target}}, {{arch}} and {{current_version}} wherever they occur.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// Reads the feed's reply; nothing when it offers no version newer than `current`.
lumox::Result<std::optional<Release>> read_feed(long status, std::string_view body, const SemVer& current);

// The updater's settings as the configuration holds them: "endpoints" (a list of URL texts) and
// "pubkey"; other keys ("dialog") are skipped.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
lumox::Result<UpdaterSettings> read_settings(const nlohmann::json& settings);

}  // namespace lumox::desktop::updater
