/*
 * Drives an update from settings to installed files. make_config builds the configuration: the
 * key, the endpoints and the list of installed files. check asks the endpoints in turn within one
 * shared deadline. download streams a release into a nameless file in the install folder and
 * verifies its signature, and install hands that open file to install_archive.
 * download_and_install chains the two, so the archive it installs has already passed verify_file.
 */
#include "lib/updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "lib/updater/fetch.hpp"
#include "lib/updater/install.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop::updater {

// The file list is built from install_folder before it is moved into the configuration; after the
// move the parameter can no longer be used.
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
  c.files = installed_files(install_folder);
  c.install_folder = std::move(install_folder);
  return c;
}

// Only fetch failures move on to the next endpoint. Any reply, even an HTTP error, goes to
// read_feed, and its result is returned. The remaining time is recomputed for each endpoint, so
// all attempts share check_deadline. If time runs out, the last fetch error is returned, or the
// no-endpoint error when none was tried.
lumox::Result<std::optional<Release>> Updater::check() const {
  const std::string current = config_.current.to_string();
  lumox::Error last("no update endpoint is configured");
  const auto until = std::chrono::steady_clock::now() + config_.check_deadline;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = fill_endpoint(endpoint, config_.target, config_.arch, current);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    FetchOptions options;
    options.deadline = left;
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

namespace {

// A file without a name in `folder`: nothing is left behind when the program ends mid-download.
lumox::Result<UniqueFd> unnamed_file(const std::filesystem::path& folder) {
  // O_TMPFILE makes a file with no directory entry that vanishes when its last descriptor closes.
  // File systems or kernels without it report EOPNOTSUPP, EISDIR or EINVAL.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // File systems without unnamed files get a named one that is removed at once.
    std::string name = (folder / ".lumox-update-download-XXXXXX").string();
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    // The name is removed at once; the open descriptor keeps the file usable until it closes.
    if (fd) ::unlink(name.c_str());
  }
  if (!fd)
    return lumox::fail(fmt::format("cannot create a file in {}: {}", folder.string(), lumox::os_error_text(errno)));
  return fd;
}

}  // namespace

lumox::Result<DownloadedArchive> Updater::download(const Release& release, const ProgressSink& progress) const {
  // Versions that are not newer are refused before any file is created.
  if (!newer(release.version, config_.current))
    return lumox::fail(fmt::format("version {} is not newer than the running version {}", release.version.to_string(),
                                   config_.current.to_string()));
  auto file = unnamed_file(config_.install_folder);
  if (!file) return std::move(file).error();
  DownloadedArchive out;
  out.fd = std::move(*file);
  std::string write_error;

  FetchOptions options;
  options.limit = config_.download_limit;
  options.slow_window = config_.slow_window;
  options.on_start = [&](std::optional<std::uint64_t> length) {
    if (progress)
      progress(
          {{"event", "Started"}, {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
  };
  options.on_chunk = [&](std::size_t n) {
    if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };
  // Each piece is written whole, looping on short writes and EINTR. Returning false stops the
  // transfer. The error text goes into write_error because the callback can only return a bool.
  options.on_data = [&](std::string_view piece) {
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(out.fd.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = fmt::format("cannot write the update to {}: {}", config_.install_folder.string(),
                                  lumox::os_error_text(errno));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    out.size += piece.size();
    return true;
  };
  auto fetched = fetch(release.url, options);
  // A write failure is reported ahead of whatever fetch returned.
  if (!write_error.empty()) return lumox::fail(write_error);
  if (!fetched) return std::move(fetched).error();
  // Non-2xx answers fail after their body was written, and "Finished" is only reported once the
  // status is accepted.
  if (fetched->status < 200 || fetched->status > 299)
    return lumox::fail(fmt::format("the update download {} answered HTTP {}", release.url, fetched->status));
  if (progress) progress({{"event", "Finished"}});

  // The signature is checked before a single byte of the archive is unpacked or installed.
  if (auto ok = verify_file(config_.key, release.signature, out.fd.get()); !ok) return std::move(ok).error();
  return out;
}

lumox::Result<void> Updater::install(const DownloadedArchive& archive) const {
  return install_archive(archive.fd.get(), config_.install_folder, config_.files);
}

lumox::Result<void> Updater::download_and_install(const Release& release, const ProgressSink& progress) const {
  auto archive = download(release, progress);
  if (!archive) return std::move(archive).error();
  return install(*archive);
}

// A missing date or missing notes become JSON null. The version shown is release.version_text, not
// a re-rendered SemVer.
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
