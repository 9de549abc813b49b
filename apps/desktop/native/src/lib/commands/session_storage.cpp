/*
 * Keeps the sign-in session in two places: the system secret service, under the app id plus
 * ".auth", and a file at ~/.lumox/session.json. The auth functions either take a SecretStore or
 * build a fresh one for each call. The file functions create the missing folders and write through
 * a temporary file and a rename. They read the whole file and check it as UTF-8, and they remove
 * it by unlinking. Each command answers with JSON null, or with the session text for a load.
 */
#include "lib/commands/session_storage.hpp"

#include <nlohmann/json.hpp>
#include "lumox/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lumox/build_info.hpp"
#include "lumox/utf8.hpp"

namespace lumox::commands {
namespace {

namespace fs = std::filesystem;

Result<ordered_json> null_or(Result<void> done) {
  if (!done) return std::move(done).error();
  return ordered_json(nullptr);
}

// Creates the folder and every missing folder above it. An existing folder is fine; an existing
// file in its place is the error mkdir reports.
Result<void> create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const fs::path parent = folder.parent_path();
  // Without this guard, "/" would recurse forever, because its parent is itself; a relative name
  // such as "a" has an empty parent and stops there.
  if (!parent.empty() && parent != folder) {
    auto up = create_folders(parent);
    if (!up) return up;
  }
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  const int err = errno;
  // EEXIST counts as success only when a folder now stands at the path, for example one made by
  // another process between the stat and the mkdir.
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(lumox::os_error_text(err));
}

// The file is written beside its final name with mode 0600 from the start, synced, and renamed
// over the old one: readers see the old text or the new one, never a torn or world-readable file.
Result<void> write_private_atomically(const fs::path& path, const std::string& text) {
  std::random_device rd;
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal added to a temporary string.
  std::string temp_name = ".";
  temp_name += path.filename().string();
  temp_name += ".tmp-";
  temp_name += std::to_string(::getpid());
  temp_name += '-';
  // The process id and a random number keep writers in this process or others from choosing the
  // same temporary name, and O_EXCL refuses any clash that remains.
  temp_name += std::to_string(rd());
  const fs::path temp = path.parent_path() / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(lumox::os_error_text(errno));
  const char* data = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The first error wins: a failed write skips the fsync and the rename, and close still runs so
  // the descriptor is not leaked.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  // The temporary file is removed on failure, so the old session file stays as it was.
  if (err) {
    ::unlink(temp.c_str());
    return fail(lumox::os_error_text(err));
  }
  return {};
}

}  // namespace

std::string auth_service() { return std::string(build_info::kAppId) + ".auth"; }

std::unique_ptr<keychain::SecretStore> auth_entry(CalledAt called) {
  auto deadline = keychain::kDefaultKeyringDeadline;
#ifdef LUMOX_TEST_SEAMS
  // When test seams are built in, a non-empty LUMOX_TEST_KEYRING_MS replaces the keyring deadline
  // in milliseconds; atol turns text that is not a number into 0.
  if (const char* ms = std::getenv("LUMOX_TEST_KEYRING_MS"); ms && *ms)
    deadline = std::chrono::milliseconds(std::atol(ms));
#endif
  return keychain::make_secret_service_store(auth_service(), kAuthAccount, "Lumox sign-in session", deadline, called);
}

Result<ordered_json> auth_store(keychain::SecretStore& entry, const std::string& session) {
  return null_or(entry.store(session));
}

Result<ordered_json> auth_load(keychain::SecretStore& entry) {
  auto stored = entry.load();
  if (!stored) return std::move(stored).error();
  // A store without an entry gives JSON null rather than an error.
  if (!*stored) return ordered_json(nullptr);
  const std::string& text = **stored;
  if (!lumox::is_valid_utf8(text)) return fail("the stored session is not valid UTF-8");
  return ordered_json(text);
}

Result<ordered_json> auth_clear(keychain::SecretStore& entry) { return null_or(entry.clear()); }

Result<ordered_json> auth_store(const std::string& session, CalledAt called) {
  return auth_store(*auth_entry(called), session);
}
Result<ordered_json> auth_load(CalledAt called) { return auth_load(*auth_entry(called)); }
Result<ordered_json> auth_clear(CalledAt called) { return auth_clear(*auth_entry(called)); }

fs::path session_path() {
  const char* home = std::getenv("HOME");
  // Without a usable HOME the path falls back to the working directory, giving
  // ./.lumox/session.json.
  const fs::path base = home && lumox::is_valid_utf8(home) ? fs::path(home) : fs::path(".");
  return base / ".lumox" / "session.json";
}

Result<ordered_json> save_session(const std::string& text) {
  const fs::path path = session_path();
  auto folders = create_folders(path.parent_path());
  if (!folders) return std::move(folders).error();
  return null_or(write_private_atomically(path, text));
}

Result<ordered_json> load_session() {
  const fs::path path = session_path();
  struct stat st {};
  // Any stat failure, not only a missing file, reads as no session and gives JSON null.
  if (::stat(path.c_str(), &st) != 0) return ordered_json(nullptr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(lumox::os_error_text(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(lumox::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The text is returned as a JSON string, so bytes that are not UTF-8 fail the load instead.
  if (!lumox::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return ordered_json(text);
}

Result<ordered_json> clear_session() {
  const fs::path path = session_path();
  struct stat st {};
  // Clearing a session that is not there succeeds, just as loading it gives null.
  if (::stat(path.c_str(), &st) != 0) return ordered_json(nullptr);
  if (::unlink(path.c_str()) != 0) return fail(lumox::os_error_text(errno));
  return ordered_json(nullptr);
}

}  // namespace lumox::commands
