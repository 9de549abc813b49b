#include "lib/updater/updater.hpp"

#include <fmt/format.h>

#include "lib/updater/fetch.hpp"
#include "lib/updater/install.hpp"

namespace lumox::desktop::updater {

lumox::Result<UpdaterConfig> make_config(const nlohmann::json& settings, const SemVer& current,
                                         std::filesystem::path install_folder) {
  auto s = read_settings(settings);
  if (!s) return std::move(s).error();
  auto key = parse_public_key_base64(s->pubkey);
  if (!key) return std::move(key).error();
  UpdaterConfig c;
  c.endpoints = std::move(s->endpoints);
  c.key = *key;
  c.current = current;
  c.install_folder = std::move(install_folder);
  return c;
}

lumox::Result<std::optional<Release>> Updater::check() const {
  const std::string current = config_.current.to_string();
  lumox::Error last("no update endpoint is configured");
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = fill_endpoint(endpoint, config_.target, config_.arch, current);
    FetchOptions options;
    options.limit = 1u << 20;
    options.accept = "application/json";
    auto reply = fetch(url, options);
    if (!reply) {
      last = std::move(reply).error();
      continue;
    }
    return read_feed(reply->status, reply->body, config_.current);
  }
  return last;
}

lumox::Result<std::string> Updater::download(const Release& release, const ProgressSink& progress) const {
  if (!newer(release.version, config_.current))
    return lumox::fail(fmt::format("version {} is not newer than the running version {}", release.version.to_string(),
                                   config_.current.to_string()));
  FetchOptions options;
  options.on_start = [&](std::optional<std::uint64_t> length) {
    if (progress)
      progress({{"event", "Started"}, {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
  };
  options.on_chunk = [&](std::size_t n) {
    if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };
  auto fetched = fetch(release.url, options);
  if (!fetched) return std::move(fetched).error();
  if (fetched->status < 200 || fetched->status > 299)
    return lumox::fail(fmt::format("the update download {} answered HTTP {}", release.url, fetched->status));
  if (progress) progress({{"event", "Finished"}});

  // The signature is checked before a single byte of the archive is unpacked or written.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(fetched->body.data()), fetched->body.size());
  if (auto ok = verify(config_.key, release.signature, bytes); !ok) return std::move(ok).error();
  return std::move(fetched->body);
}

lumox::Result<void> Updater::install(const std::string& archive) const {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  return install_archive(bytes, config_.install_folder, config_.executables);
}

lumox::Result<void> Updater::download_and_install(const Release& release, const ProgressSink& progress) const {
  auto archive = download(release, progress);
  if (!archive) return std::move(archive).error();
  return install(*archive);
}

nlohmann::json describe(const Release& release, std::uint64_t rid, const SemVer& current) {
  return {
      {"rid", rid},
      {"currentVersion", current.to_string()},
      {"version", release.version_text},
      {"date", release.date ? nlohmann::json(*release.date) : nlohmann::json()},
      {"body", release.notes ? nlohmann::json(*release.notes) : nlohmann::json()},
      {"rawJson", release.raw},
  };
}

}  // namespace lumox::desktop::updater
