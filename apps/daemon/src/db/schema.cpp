#include "db/schema.hpp"

#include <cstdio>
#include <string>

#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/text.hpp"

namespace lumox::db {

namespace fs = std::filesystem;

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
    const std::string_view piece =
        trim_unicode_whitespace(cut == std::string_view::npos ? rest : rest.substr(0, cut));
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
  if (auto made = create_dir_all(file.parent_path()); !made)
    return std::move(made).error().context("create db dir");

  auto db = Database::open(file, WORKSPACE_OPEN_FLAGS);
  if (!db) return std::move(db).error().context("open sqlite");
  db->busy_timeout(WORKSPACE_BUSY_TIMEOUT_MS);

  if (auto created = db->exec_batch(WORKSPACE_SCHEMA); !created) return std::move(created).error();
  run_migrations(*db);
  return std::move(*db);
}

}  // namespace lumox::db
