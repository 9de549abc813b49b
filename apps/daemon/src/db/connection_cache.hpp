// One open database per workspace, opened on first use and kept for the daemon's lifetime.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"
#include "lumox/result.hpp"
#include "lumox/sealed_text.hpp"

namespace lumox::db {

class WorkspaceDb;

// A workspace connection while its mutex is held. Store operations take this form when several
// statements must run without another request's statements in between (project creation).
class LockedDb {
 public:
  LockedDb(LockedDb&&) noexcept = default;
  Database& db() { return *db_; }

 private:
  friend class WorkspaceDb;
  LockedDb(std::unique_lock<std::mutex> lock, Database& db) : lock_(std::move(lock)), db_(&db) {}
  std::unique_lock<std::mutex> lock_;
  Database* db_;
};

// One workspace's SQLite connection behind its own mutex, shared by the cache and the requests
// that use it; the connection closes when the last holder lets go. Beside it, statements that
// only read use a few read-only connections to the same file: in WAL mode readers never wait for
// the writer or for each other, and each sees every commit made before its statement began.
class WorkspaceDb {
 public:
  using Clock = std::chrono::steady_clock;
  // `file` is where the read-only connections are opened; without one, reads take the mutex and
  // no rendered text is kept.
  explicit WorkspaceDb(Database db, std::filesystem::path file = {}) : db_(std::move(db)), file_(std::move(file)) {}
  WorkspaceDb(const WorkspaceDb&) = delete;
  WorkspaceDb& operator=(const WorkspaceDb&) = delete;

  // Blocks until no other request runs statements on this connection.
  LockedDb lock() {
    std::unique_lock<std::mutex> held(mutex_);
    writer_used_ = Clock::now();
    written_since_checkpoint_ = true;
    return LockedDb(std::move(held), db_);
  }

  // A connection for statements that only read: a free read-only one, a new one while there are
  // fewer than `kReaders`, else the next one to come free. When no read-only connection can be
  // opened, the read takes the writer's hold instead.
  LockedDb read();

  static constexpr std::size_t kReaders = 8;

  // Runs `work` on the writer inside one transaction with the writes of other requests that come
  // meanwhile, so that one commit (one sync of the log) serves them all, and returns once that
  // commit is done: what `work` wrote is then as durable as a statement committed on its own.
  // Works run one after another, never interleaved. A statement that fails inside a work is
  // undone alone, as it would be on its own; when the shared transaction fails as a whole, each
  // work runs again in a transaction of its own, so that none is lost for another's sake.
  using Write = std::function<Result<void>(LockedDb&)>;
  Result<void> grouped_write(const Write& work);

  // Runs `work` in a transaction of its own on the writer, under a hold the caller already has
  // (the writer's) or takes, and commits it with `commit`. A failure of `work` undoes it whole.
  Result<void> write(LockedDb& held, const Write& work);
  Result<void> write(const Write& work);

  // Commits the transaction that `held` (the writer's hold) began. When the commit fails with an
  // I/O error, whether the change is stored is unknown: its frames may be in the log, where the
  // next open's recovery finds them. The connection is then dropped with every other one of the
  // workspace, the file is opened afresh (recovery runs) and the answer is what the store then
  // holds: success when the change is there, else the commit's failure. Each transaction records
  // a mark of its own for that purpose. The hold stays valid on the fresh connection.
  Result<void> commit(LockedDb& held);

  // Copies what the log holds into the database file, so that a workspace does not live in its
  // log alone; `empty_log` also truncates the log when no reader needs it. Nothing is waited for.
  // Runs under the writer's mutex.
  void checkpoint(bool empty_log = false);

  // For tests: how many works wait for the next transaction, and whether one is being run.
  struct WriteQueue {
    std::size_t waiting = 0;
    bool leading = false;
  };
  WriteQueue write_queue();

  // A text made from the workspace's rows (a list reply), kept under `name` until the database
  // changes: a commit by this daemon or by any other connection to the file. `render` runs on a
  // read-only connection; it is given the size of the text it made last time. Texts longer than
  // `kRenderedLimit` are not kept; from `kSealedFrom` bytes on, a text comes with a sealed memory
  // file of its bytes, which a socket can be sent from without a copy.
  using Render = std::function<Result<std::string>(LockedDb& reader, std::size_t size_hint)>;
  Result<std::shared_ptr<const SealedText>> rendered(const std::string& name, const Render& render);

  // The text kept under `name` when it is known to be current, found without waiting for the
  // writer, a render, a file or another request's look: nullptr when nothing is kept, when the
  // database changed since, or when telling would mean waiting. `rendered` answers then.
  std::shared_ptr<const SealedText> kept(const std::string& name);

  // Closes the read-only connections and watches that no request used since `before` and lets
  // go of the kept texts (each may hold a memory file) that no request read since then. The
  // writer stays open: on a fresh connection once the others are closed, so that their
  // descriptors and its page cache are given back. A writer that no request used since `before`
  // either is checkpointed first and then replaced by a connection that has read nothing yet:
  // an idle workspace keeps no page, schema, statement or mapping of the log's index. What is closed opens again on its
  // next use. Whatever is in use right now is left alone. Gives the number of connections closed.
  std::size_t release_idle(Clock::time_point before);

  // For tests: the connections open beside the writer (read-only ones and watches).
  std::size_t extra_connections();

  static constexpr std::size_t kRenderedLimit = 4 * 1024 * 1024;
  static constexpr std::size_t kSealedFrom = 64 * 1024;
  // From this size on, making a text gives back the memory that making it took.
  static constexpr std::size_t kLargeText = 256 * 1024;

 private:
  struct Reader {
    std::mutex mutex;
    Database db;  // closed while the workspace is idle
    Clock::time_point used;
  };
  LockedDb ready(Reader& reader, std::unique_lock<std::mutex> held);
  Result<Database> open_read_only(int busy_timeout_ms) const;

  std::mutex mutex_;
  Database db_;
  std::filesystem::path file_;
  Clock::time_point writer_used_ = Clock::now();  // guarded by mutex_

  std::mutex readers_mutex_;  // guards the list, never held while a statement runs
  std::vector<std::unique_ptr<Reader>> readers_;
  std::size_t opening_ = 0;  // read-only connections being opened right now
  std::size_t next_ = 0;     // where the next search for a free reader starts

  // Whether anything committed to the file is told by a few read-only connections of their own,
  // never by the writer, so that a look waits neither for the writer's work nor for its lock.
  // Each compares SQLite's data version (which moves with every commit of any other connection,
  // in this process or another) with what it saw at its own last look, and moves `commits_` on
  // when it differs. A commit that completed before a look began is therefore counted by the time
  // that look returns: the watch it used either sees it now or saw it at an earlier look. A commit
  // can be counted once per watch; that only makes a list be rendered once more.
  struct Watch {
    std::mutex mutex;
    Database db;  // closed while the workspace is idle
    std::int64_t seen = -1;
    Clock::time_point used;
  };
  // Opens a watch closed for idleness again; false when that fails.
  bool reopen(Watch& watch);
  // Replaces the writer's connection by a fresh one; false when none could be opened. Runs under
  // the writer's mutex.
  bool renew_writer();
  // Closes every connection of the workspace and opens the writer again, so that the next
  // statement runs SQLite's recovery of the log; false when not every connection could be closed
  // within the busy time-out or no writer could be opened. Runs under the writer's mutex.
  bool reconnect();
  // Whether the writer was used since the last idle checkpoint.
  std::atomic<bool> written_since_checkpoint_{true};
  std::atomic<bool> writer_renewal_due_{false};
  static constexpr std::size_t kWatches = 4;
  // The count after a look through one watch; std::nullopt when no look could be made: no watch
  // is open (or, with `wait`, none could be opened), every one is busy and `wait` is false, or
  // SQLite failed.
  std::optional<std::uint64_t> commits(bool wait);
  std::optional<std::uint64_t> look(Watch& watch);
  std::atomic<std::uint64_t> commits_{0};
  // Opened on demand, then never replaced until the connection closes; read without a lock.
  std::array<std::atomic<Watch*>, kWatches> watches_{};
  std::array<std::unique_ptr<Watch>, kWatches> watch_owners_;
  std::mutex watches_mutex_;  // held while a watch is opened
  std::atomic<std::size_t> next_watch_{0};

  struct Pending {
    const Write* work;
    Result<void> result;
    bool done = false;
  };
  void run_group(const std::vector<Pending*>& group);

  std::mutex group_mutex_;
  std::condition_variable group_changed_;
  std::vector<Pending*> group_;  // works waiting for the next transaction
  bool leading_ = false;         // a thread is running a transaction of works

  struct Rendered {
    std::uint64_t commits = 0;  // the count before the text's snapshot began; 0 for unknown
    std::shared_ptr<const SealedText> text;
    std::size_t size = 0;
    Clock::time_point used;
  };
  std::mutex rendered_mutex_;
  std::unordered_map<std::string, Rendered> rendered_;
};

// Workspace id (exactly as the route received it) to its open connection. The cache mutex guards
// the maps alone: it is never held while files are touched or SQL runs, so requests for different
// workspaces never wait for each other's database work. First opens of one workspace are
// serialised by a per-workspace opening mutex, because SQLite answers a concurrent switch to WAL
// journaling with an immediate "database is locked" that no busy time-out retries.
class ConnectionCache {
 public:
  // The workspace's connection, opened, migrated and cached on a miss. The id must have passed
  // `lumox::is_valid_workspace_id`. Nothing is cached after a failure, so the next call tries again.
  Result<std::shared_ptr<WorkspaceDb>> open(std::string_view ws);

  // The workspace's connection when it is already open, else nullptr; never opens anything.
  std::shared_ptr<WorkspaceDb> find(std::string_view ws) const;

  std::size_t size() const;

  // From now on, a workspace none of whose requests ran for `idle` keeps only its writer open
  // (WorkspaceDb::release_idle), checked by a thread of the cache's own a few times per `idle`.
  void release_idle_after(std::chrono::milliseconds idle);
  // Runs that check once, for every workspace; gives the connections closed.
  std::size_t release_idle(WorkspaceDb::Clock::time_point before);

  // Checkpoints every open workspace (the daemon is stopping).
  void checkpoint_all();

  ConnectionCache() = default;
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  ~ConnectionCache();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<WorkspaceDb>> entries_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> opening_;

  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

inline Result<std::shared_ptr<WorkspaceDb>> open_workspace_db(ConnectionCache& cache, std::string_view ws) {
  return cache.open(ws);
}

}  // namespace lumox::db
