#include "lib/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace lumox::desktop::updater {
namespace fs = std::filesystem;
namespace {

struct Unpacked {
  std::map<std::string, std::string> files;  // name → contents
};

lumox::Result<Unpacked> unpack(std::span<const std::uint8_t> data, const std::vector<std::string>& executables) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return lumox::fail(fmt::format("the update archive cannot be read: {}", archive_error_string(a.get())));

  Unpacked out;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return lumox::fail(fmt::format("the update archive is damaged: {}", archive_error_string(a.get())));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && (name.empty() || name == ".")) continue;
    if (type != AE_IFREG || std::find(executables.begin(), executables.end(), name) == executables.end())
      return lumox::fail(fmt::format("the update archive holds an unexpected entry: {}", name));
    if (out.files.count(name)) return lumox::fail(fmt::format("the update archive holds {} twice", name));
    std::string contents;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) return lumox::fail(fmt::format("the update archive is damaged: {}", archive_error_string(a.get())));
      contents.append(buf, static_cast<std::size_t>(n));
    }
    out.files.emplace(std::move(name), std::move(contents));
  }
  if (!out.files.count(executables.front()))
    return lumox::fail(fmt::format("the update archive does not hold {}", executables.front()));
  return out;
}

std::string errno_text(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Writes `contents` to a new temporary file in `folder`; returns its path.
lumox::Result<fs::path> write_temporary(const fs::path& folder, const std::string& name, const std::string& contents) {
  std::string tmpl = (folder / ("." + name + ".update-XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return lumox::fail(errno_text("cannot create a file in " + folder.string()));
  bool ok = fchmod(fd, 0755) == 0;
  for (std::size_t done = 0; ok && done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  std::string error = ok ? "" : errno_text("cannot write " + tmpl);
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return lumox::fail(error);
  }
  return fs::path(tmpl);
}

}  // namespace

lumox::Result<void> install_archive(std::span<const std::uint8_t> archive, const fs::path& folder,
                                    const std::vector<std::string>& executables) {
  auto unpacked = unpack(archive, executables);
  if (!unpacked) return std::move(unpacked).error();

  // Everything is written before anything is replaced, so a full disk leaves the old programs.
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const auto& [name, contents] : unpacked->files) {
    auto tmp = write_temporary(folder, name, contents);
    if (!tmp) {
      for (const auto& m : moves) ::unlink(m.first.c_str());
      return std::move(tmp).error();
    }
    moves.emplace_back(*tmp, folder / name);
  }
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (::rename(moves[i].first.c_str(), moves[i].second.c_str()) != 0) {
      std::string error = errno_text("cannot replace " + moves[i].second.string());
      for (std::size_t j = i; j < moves.size(); ++j) ::unlink(moves[j].first.c_str());
      return lumox::fail(error);
    }
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace lumox::desktop::updater
