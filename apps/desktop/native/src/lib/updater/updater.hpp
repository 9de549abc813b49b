// Self-update from the signed feed: ask the feed whether a newer version exists, download its
// archive, verify the minisign signature against the configured key before anything is written,
// and replace the installed executables. Restarting into the new version is the process
// plug-in's part.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/updater/feed.hpp"
#include "lib/updater/install.hpp"
#include "lib/updater/minisign.hpp"
#include "lib/updater/semver.hpp"
#include "lumox/result.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::desktop::updater {

// The processor architecture as update feeds name it.
#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
inline constexpr const char* kArch = "i686";
#else
inline constexpr const char* kArch = "unknown";
#endif

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // with the {{target}}, {{arch}}, {{current_version}} marks
  MinisignKey key;
  std::string target = "linux";
  std::string arch = kArch;
  SemVer current;
  std::filesystem::path install_folder;  // where the running executables live
  // The files an update replaces (installed_files() of the install folder).
  std::vector<InstalledFile> files;
  // A larger download is refused: by its announced length before its body, or once it has grown
  // past it.
  std::uint64_t download_limit = 512u << 20;
  // A check asks every endpoint within this time in all, so a feed sent a byte at a time cannot
  // hold it (a feed is at most 1 MiB).
  std::chrono::milliseconds check_deadline{30'000};
  // A download fails once it gets under 1 KiB/s over a window this long; a slow but moving one
  // goes on for as long as it takes.
  std::chrono::seconds slow_window{60};
};

// A downloaded and verified archive, kept in a file without a name in the program's folder (on the
// file system it will be installed to, and gone with the descriptor whatever happens) until it is
// installed.
struct DownloadedArchive {
  lumox::UniqueFd fd;
  std::uint64_t size = 0;
};

// Builds the configuration from the updater's plug-in settings.
lumox::Result<UpdaterConfig> make_config(const nlohmann::json& settings, const SemVer& current,
                                         std::filesystem::path install_folder);

// Progress messages of a download, as the page's channel receives them:
// {"event":"Started","data":{"contentLength":N or null}}, {"event":"Progress","data":{"chunkLength":n}},
// {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::json& message)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // Asks each endpoint in turn; the first that answers decides. Nothing when no newer version is
  // offered. A feed that cannot be reached is a failure, never "no update".
  lumox::Result<std::optional<Release>> check() const;

  // Downloads `release` and verifies its signature; gives the verified archive. Refuses a version
  // that is not newer than the running one.
  lumox::Result<DownloadedArchive> download(const Release& release, const ProgressSink& progress) const;
  // Installs an archive that download() verified.
  lumox::Result<void> install(const DownloadedArchive& archive) const;
  // Both in one: a bad signature or a damaged archive leaves the installed files untouched.
  lumox::Result<void> download_and_install(const Release& release, const ProgressSink& progress) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// The update description the page's check answers with.
nlohmann::json describe(const Release& release, std::uint64_t rid, const SemVer& current);

}  // namespace lumox::desktop::updater
