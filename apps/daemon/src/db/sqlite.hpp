// The one seam to the SQLite C API: an owned connection and an owned prepared statement. Every
// failure carries SQLite's own message, read while the caller still holds the connection's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumox/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lumox::db {

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Opens with the given SQLite open flags; the failure carries SQLite's message.
  static Result<Database> open(const std::filesystem::path& file, int flags);

  // Keeps the log file when this connection closes, also after a failed open: closing the last
  // connection otherwise removes it, and with it whatever a later open would have recovered.
  void keep_log();

  // Sets how long a statement waits for another connection's lock before failing.
  void busy_timeout(int milliseconds);

  // Runs every statement of `sql` in turn, stopping at the first failure. Rows that a statement
  // yields are discarded.
  Result<void> exec_batch(const char* sql);

  // Prepares one statement afresh; nothing is cached.
  Result<Statement> prepare(std::string_view sql);

  // The statement of `sql`, prepared on its first use and kept as long as the connection; the
  // handle given out is reset and its bindings cleared when it is released, so it holds no read
  // lock afterwards. A text whose statement is still in use is prepared afresh for the new use.
  Result<Statement> cached(std::string_view sql);

  // True between BEGIN and the COMMIT or ROLLBACK that ends it, also when SQLite ended it itself.
  bool in_transaction() const;

  // Rows changed by this connection's statements since it opened (never decreases).
  std::int64_t total_changes() const;

  std::string last_error() const;
  // SQLite's extended result code of the last failure.
  int last_error_code() const;
  sqlite3* handle() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  struct Kept {
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using KeptMap = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;

  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after the connection so that its statements are finalized before it closes.
  std::unique_ptr<KeptMap> kept_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Positional parameters count from 1, as ?1, ?2 … in the statement text.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);

  // Steps once: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement finishes, ignoring rows.
  Result<void> run();

  // Strict column readers: a value of another storage class, or text that is not UTF-8, fails
  // with a text naming the column.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  // The same checks, the text left in SQLite's memory: valid until the next step or reset.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string_view>> optional_text_view(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

 private:
  friend class Database;
  // Owns `stmt` when `in_use` is null; otherwise borrows a kept statement and clears the flag
  // when released.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr) : db_(db), stmt_(stmt, Release{in_use}) {}
  Error failure() const;
  Error column_type_error(int column, const char* wanted) const;

  struct Release {
    bool* in_use = nullptr;
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Release> stmt_;
};

}  // namespace lumox::db
