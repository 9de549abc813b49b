// The workspace database's tables and the column additions that bring older files up to date.
#pragma once

#include <string_view>

#include "db/sqlite.hpp"

namespace lumox::db {

// Run as one batch on every open; every statement is harmless on an existing database.
extern const char* const WORKSPACE_SCHEMA;

// Statements separated by ";" and a line feed, each attempted on every open; a statement whose
// column exists already fails, and that failure is ignored.
extern const char* const WORKSPACE_MIGRATIONS;

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: the
// connection is serialised by its workspace's mutex, not by SQLite.
inline constexpr int WORKSPACE_OPEN_FLAGS = 0x8046;
inline constexpr int WORKSPACE_BUSY_TIMEOUT_MS = 5000;

// Runs each migration on its own, ignoring every failure.
void run_migrations(Database& db);

// Steps 2 to 7 of opening a workspace: folders, the move of a database left at the workspace's
// top level, the connection and its settings, schema and migrations. Touches no cache.
Result<Database> open_workspace_connection(std::string_view ws);

}  // namespace lumox::db
