/*
 * Wraps the SQLite C API so that each failing return code becomes an Error carrying the message
 * that message_of reads from the connection. Database::open calls faults::install_sqlite_vfs
 * before each open. prepare and cached both hand out Statement objects. A cached statement lives
 * in a map keyed by its SQL text, together with an in_use flag, and the Statement's Release
 * deleter resets it and clears that flag. Statement's column readers check the storage class and
 * UTF-8 before returning anything.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>

#include <fmt/format.h>

#include "db/faults.hpp"

#include "lumox/utf8.hpp"

namespace lumox::db {

namespace {

// SQLite reports a failed mapping of its WAL index, or a read or write that ran out of memory,
// as an I/O error; the operating system's errno tells that it was memory, and so does the text.
std::string message_of(sqlite3* db) {
  // The low byte of an extended code is its primary code, so every I/O variant, the WAL index
  // mapping failure among them, matches SQLITE_IOERR here.
  const int code = sqlite3_extended_errcode(db);
  if ((code & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOMEM) return sqlite3_errstr(SQLITE_NOMEM);
  return sqlite3_errmsg(db);
}

}  // namespace

// sqlite3_close_v2 defers the real close while any statement of the connection is still
// unfinalized, so the order of destruction cannot leave a dangling statement.
void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Database::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// A null flag means this Statement owns a one-off statement. Otherwise the kept statement is
// reset, which ends any read it has in progress, and its bindings are cleared, so the next cached
// call for the same text can reuse it.
void Statement::Release::operator()(sqlite3_stmt* stmt) const {
  if (in_use == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  *in_use = false;
}

// db_ takes the handle even when the open fails, so the handle is closed when db is destroyed. The
// message is read from it first. Only a null handle falls back to the generic text of the return
// code.
Result<Database> Database::open(const std::filesystem::path& file, int flags) {
  faults::install_sqlite_vfs();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw != nullptr ? message_of(raw) : sqlite3_errstr(rc);
    return fail(std::move(message));
  }
  return db;
}

void Database::keep_log() {
  int on = 1;
  // The result of the file control is ignored.
  sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

void Database::busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_.get(), milliseconds); }

Result<void> Database::exec_batch(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // sqlite3_exec's own message is used except for I/O errors, which go through message_of so
    // that an out-of-memory I/O failure reads as memory. The message is freed on both paths.
    std::string text =
        message != nullptr && (sqlite3_extended_errcode(db_.get()) & 0xff) != SQLITE_IOERR ? message : last_error();
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The byte length is passed, so the SQL text need not be null-terminated.
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    // raw is normally null after a failed prepare, and finalizing null does nothing.
    sqlite3_finalize(raw);
    return fail(last_error());
  }
  return Statement(db_.get(), raw);
}

// The map is created on first use. With the transparent hash and std::equal_to<>, a lookup by
// string_view builds no std::string. For example, if the same text is requested again while its
// first Statement is still alive, the second request gets a one-off statement that is finalized on
// release.
Result<Statement> Database::cached(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<KeptMap>();
  auto found = kept_->find(sql);
  if (found == kept_->end()) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(last_error());
    }
    // unordered_map nodes keep their address through rehashing and no entry is ever erased, so the
    // in_use pointer stays valid while the map lives.
    found = kept_->emplace(std::string(sql), Kept{std::unique_ptr<sqlite3_stmt, Finalizer>(raw), false}).first;
  } else if (found->second.in_use) {
    return prepare(sql);
  }
  found->second.in_use = true;
  return Statement(db_.get(), found->second.stmt.get(), &found->second.in_use);
}

// Autocommit being off is exactly the state of an open transaction.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_.get()); }

std::string Database::last_error() const { return message_of(db_.get()); }

int Database::last_error_code() const { return sqlite3_extended_errcode(db_.get()); }

// The message comes from the connection, because SQLite records a statement's failure there.
Error Statement::failure() const { return Error(message_of(db_)); }

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after
  // binding.
  if (sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return failure();
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return failure();
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return failure();
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure();
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// Produces, for example, "Invalid column type INTEGER at index 2 (slug), expected TEXT".
Error Statement::column_type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return Error(fmt::format("Invalid column type {} at index {} ({}), expected {}",
                           storage_class_name(sqlite3_column_type(stmt_.get(), column)), column,
                           name != nullptr ? name : "?", wanted));
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
  // The type is checked before sqlite3_column_text, because reading text would convert a number in
  // place. Text is read before its byte count, the order that gives a count matching the returned
  // bytes.
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return column_type_error(column, "TEXT");
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column));
  std::string_view value = bytes != nullptr ? std::string_view(bytes, size) : std::string_view();
  if (!is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return Error(fmt::format("Invalid UTF-8 text at index {} ({})", column, name != nullptr ? name : "?"));
  }
  return std::optional<std::string_view>(value);
}

Result<std::string_view> Statement::text_view(int column) const {
  // This rejects NULL first, because optional_text_view accepts NULL as an absent value.
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return column_type_error(column, "TEXT");
  auto value = optional_text_view(column);
  if (!value) return std::move(value).error();
  return **value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  auto value = optional_text_view(column);
  if (!value) return std::move(value).error();
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**value));
}

Result<std::string> Statement::text(int column) const {
  auto value = text_view(column);
  if (!value) return std::move(value).error();
  return std::string(*value);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  // REAL is not accepted as INTEGER: a stored 1.0 fails here.
  if (type != SQLITE_INTEGER) return column_type_error(column, "INTEGER");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return column_type_error(column, "INTEGER");
  auto value = optional_integer(column);
  if (!value) return std::move(value).error();
  return **value;
}

}  // namespace lumox::db
