#include "db/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/text.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::db {

namespace fs = std::filesystem;

// A log of this size or less holds no frame.
constexpr off_t kLogHeaderSize = 32;

std::uint32_t big_endian_word(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether the log's header is one SQLite wrote whole: its magic number, format, page size and
// checksum (SQLite's own sum over the first 24 bytes, in the byte order the magic number names).
// A log with a whole header and nothing committed in it holds nothing that any open could
// recover; one whose header is torn still holds the frames that were written.
bool log_header_is_whole(const fs::path& log) {
  unsigned char header[kLogHeaderSize];
  UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  const std::uint32_t magic = big_endian_word(header);
  if ((magic & 0xFFFFFFFEu) != 0x377F0682u) return false;
  if (big_endian_word(header + 4) != 3007000u) return false;
  const std::uint32_t page_size = big_endian_word(header + 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  const bool big_endian_sum = (magic & 1) != 0;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (int i = 0; i < 24; i += 8) {
    std::uint32_t x0 = big_endian_word(header + i);
    std::uint32_t x1 = big_endian_word(header + i + 4);
    if (!big_endian_sum) {
      x0 = __builtin_bswap32(x0);
      x1 = __builtin_bswap32(x1);
    }
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  return s1 == big_endian_word(header + 24) && s2 == big_endian_word(header + 28);
}

const char* const WORKSPACE_SCHEMA = R"sql(PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT,
  description TEXT,
  instructions TEXT,
  knowledge TEXT,
  color TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  title TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages(chat_id);
CREATE INDEX IF NOT EXISTS idx_chats_updated ON chats(updated_at DESC);

CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  source TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  version TEXT,
  installed_at INTEGER NOT NULL
);
)sql";

const char* const WORKSPACE_MIGRATIONS = R"sql(
ALTER TABLE projects ADD COLUMN description TEXT;
ALTER TABLE projects ADD COLUMN instructions TEXT;
ALTER TABLE projects ADD COLUMN knowledge TEXT;
ALTER TABLE projects ADD COLUMN updated_at INTEGER;
ALTER TABLE projects ADD COLUMN color TEXT;
ALTER TABLE projects ADD COLUMN slug TEXT
)sql";

void run_migrations(Database& db) {
  std::string_view rest = trim_unicode_whitespace(WORKSPACE_MIGRATIONS);
  while (!rest.empty()) {
    const auto cut = rest.find(";\n");
    const std::string_view piece = trim_unicode_whitespace(cut == std::string_view::npos ? rest : rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    if (piece.empty()) continue;
    // A migration that has been applied before fails on its existing column; that is expected.
    if (auto stmt = db.prepare(piece)) (void)stmt->run();
  }
}

namespace {

// A database from before `.internal` existed lies directly in the workspace folder. It moves
// only when no newer database exists, so a newer file is never replaced by an older one. A move
// that fails leaves the file where it was, and the next open tries again.
void move_legacy_database(const fs::path& workspace, const fs::path& internal) {
  const fs::path old_file = workspace / "lumox.db";
  const fs::path new_file = internal / "lumox.db";
  if (!path_exists(old_file) || path_exists(new_file)) return;
  (void)std::rename(old_file.c_str(), new_file.c_str());
  for (const char* suffix : {"-shm", "-wal", "-journal"}) {
    const std::string name = std::string("lumox.db") + suffix;
    const fs::path from = workspace / name;
    const fs::path to = internal / name;
    if (path_exists(from) && !path_exists(to)) (void)std::rename(from.c_str(), to.c_str());
  }
}

}  // namespace

Result<Database> open_workspace_connection(std::string_view ws) {
  const fs::path workspace = workspace_dir(ws);
  const fs::path internal = workspace / ".internal";
  if (auto made = create_dir_all(internal); !made) return std::move(made).error();

  move_legacy_database(workspace, internal);

  const fs::path file = internal / "lumox.db";
  if (auto made = create_dir_all(file.parent_path()); !made) return std::move(made).error().context("create db dir");

  auto db = Database::open(file, WORKSPACE_OPEN_FLAGS);
  if (!db) return std::move(db).error().context("open sqlite");
  db->keep_log();
  db->busy_timeout(WORKSPACE_BUSY_TIMEOUT_MS);

  // A database without tables beside a log whose header is torn is one whose frames SQLite could
  // not read: making the schema now would write over them. They stay as they are.
  auto count = [&]() -> Result<std::int64_t> {
    auto tables = db->prepare("SELECT count(*) FROM sqlite_master");
    if (!tables) return std::move(tables).error();
    auto row = tables->step();
    if (!row) return std::move(row).error();
    return tables->integer(0);
  }();
  if (!count) return std::move(count).error();
  struct stat st {};
  const std::string log = file.string() + "-wal";
  if (*count == 0 && ::stat(log.c_str(), &st) == 0 && st.st_size > kLogHeaderSize && !log_header_is_whole(log))
    return Error("the workspace's database log could not be read");

  if (auto created = db->exec_batch(WORKSPACE_SCHEMA); !created) return std::move(created).error();
  run_migrations(*db);
  return std::move(*db);
}

}  // namespace lumox::db
