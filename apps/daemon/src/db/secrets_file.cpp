#include "db/secrets_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/text.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"
#include "lumox/utf8.hpp"

namespace lumox::db {

namespace {

// Reads only the shape of the secrets object: each of the three keys as a string or null,
// everything else skipped. Returning false from any event stops the parse as a refusal.
class SecretsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Secrets result;

  bool null() override { return value_null(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (depth_ == 1 && field_ != nullptr) {
      *field_ = value;
      field_ = nullptr;
      return true;
    }
    return depth_ > 0;
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    int index = -1;
    if (name == "anthropic_api_key") index = 0;
    else if (name == "openai_api_key") index = 1;
    else if (name == "gemini_api_key") index = 2;
    if (index < 0) return true;
    if (seen_[index]) return false;
    seen_[index] = true;
    field_ = index == 0 ? &result.anthropic_api_key : index == 1 ? &result.openai_api_key : &result.gemini_api_key;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value_null() {
    if (depth_ == 1 && field_ != nullptr) {
      field_->reset();
      field_ = nullptr;
      return true;
    }
    return depth_ > 0;
  }
  // A number or boolean is fine for a skipped key, and refuses the text for a known one.
  bool scalar() { return depth_ > 0 && !(depth_ == 1 && field_ != nullptr); }
  bool open() {
    if (depth_ == 1 && field_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool seen_[3] = {false, false, false};
  std::optional<std::string>* field_ = nullptr;
};

// One mutex per workspace id for the read-change-write of its file. Entries stay for the
// daemon's life, one per workspace whose keys were changed.
std::mutex& writer_mutex(std::string_view ws) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& slot = registry[std::string(ws)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Secrets parse_secrets(std::string_view text) {
  // The JSON library would stop at a NUL and skip a byte-order mark; both make the text invalid.
  if (text.find('\0') != std::string_view::npos || text.substr(0, 3) == "\xef\xbb\xbf") return {};
  SecretsReader reader;
  try {
    if (!nlohmann::json::sax_parse(text, &reader)) return {};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return reader.result;
}

Secrets load_secrets(std::string_view ws) {
  auto text = read_file(secrets_path(ws));
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_secrets(*text);
}

Result<std::string> render_secrets(const Secrets& secrets) {
  auto value = [](const std::optional<std::string>& key) {
    return key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["anthropic_api_key"] = value(secrets.anthropic_api_key);
  doc["openai_api_key"] = value(secrets.openai_api_key);
  doc["gemini_api_key"] = value(secrets.gemini_api_key);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

void apply_secret_update(std::optional<std::string>& stored, const SecretChange& change) {
  switch (change.kind) {
    case SecretChange::Kind::keep: return;
    case SecretChange::Kind::remove: stored.reset(); return;
    case SecretChange::Kind::set: {
      const std::string_view trimmed = trim_unicode_whitespace(change.text);
      if (trimmed.empty()) stored.reset();
      else stored = std::string(trimmed);
      return;
    }
  }
}

Result<void> write_secrets(std::string_view ws, const Secrets& secrets) {
  const auto path = secrets_path(ws);
  if (auto made = create_dir_all(path.parent_path()); !made) return made;
  auto text = render_secrets(secrets);
  if (!text) return std::move(text).error();
  return write_file_atomic(path, *text, FileAccess::owner_only);
}

Result<void> update_secrets(std::string_view ws, const std::function<void(Secrets&)>& change) {
  std::lock_guard<std::mutex> guard(writer_mutex(ws));
  // Another daemon on the same home may update the same file: an advisory lock makes it wait
  // until this read-change-write is done, so neither writes over the other's change. The lock is
  // taken on the folder that holds the file, because each write replaces the file by a new one
  // (a lock on the old one would not keep the next writer out), and a lock file of its own would
  // be one more file in the folder. Where the file system cannot lock a folder (NFS emulates
  // these locks with ones that need a file open for writing), updates are kept apart only within
  // this process, as before.
  const auto path = secrets_path(ws);
  if (auto made = create_dir_all(path.parent_path()); !made) return made;
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Error(os_error_text(errno));
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != EBADF && errno != ENOLCK && errno != EOPNOTSUPP) return Error(os_error_text(errno));
    break;
  }
  Secrets secrets = load_secrets(ws);
  change(secrets);
  return write_secrets(ws, secrets);
}

}  // namespace lumox::db
