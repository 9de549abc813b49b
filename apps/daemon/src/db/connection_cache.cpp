#include "db/connection_cache.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "db/paths.hpp"
#include "db/recovery.hpp"
#include "db/schema.hpp"

namespace lumox::db {

Result<Database> WorkspaceDb::open_read_only(int busy_timeout_ms) const {
  auto opened = Database::open(file_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!opened) return opened;
  opened->busy_timeout(busy_timeout_ms);
  // Each of the eight readers would otherwise keep up to 2 MiB of pages, so the memory of a busy
  // workspace grew with its chats' history; the operating system's cache keeps them as well.
  (void)opened->exec_batch("PRAGMA cache_size = -256");
  return opened;
}

LockedDb WorkspaceDb::ready(Reader& reader, std::unique_lock<std::mutex> held) {
  if (!reader.db) {
    // Closed while the workspace was idle: it opens again for this read, or the read takes the
    // writer's hold.
    auto opened = open_read_only(WORKSPACE_BUSY_TIMEOUT_MS);
    if (!opened) {
      held.unlock();
      return lock();
    }
    reader.db = std::move(*opened);
  }
  reader.used = Clock::now();
  return LockedDb(std::move(held), reader.db);
}

LockedDb WorkspaceDb::read() {
  if (file_.empty()) return lock();
  Reader* wait_for = nullptr;
  std::unique_lock<std::mutex> taken;  // a free reader whose connection was closed for idleness
  bool open_one = false;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    const std::size_t n = readers_.size();
    for (std::size_t k = 0; k < n; ++k) {
      Reader& r = *readers_[(next_ + k) % n];
      std::unique_lock<std::mutex> held(r.mutex, std::try_to_lock);
      if (held.owns_lock()) {
        next_ = (next_ + k + 1) % n;
        if (r.db) {
          r.used = Clock::now();
          return LockedDb(std::move(held), r.db);
        }
        wait_for = &r;
        taken = std::move(held);
        break;
      }
    }
    if (wait_for == nullptr) {
      if (n + opening_ < kReaders) {
        ++opening_;
        open_one = true;
      } else if (n > 0) {
        wait_for = readers_[next_ % n].get();
        next_ = (next_ + 1) % n;
      }
    }
  }
  // No lock of the list is held while this waits or opens. Readers stay in the list for the
  // connection's life (only their SQLite connections close), so the pointer stays valid.
  if (wait_for != nullptr) {
    if (!taken.owns_lock()) taken = std::unique_lock<std::mutex>(wait_for->mutex);
    return ready(*wait_for, std::move(taken));
  }
  if (!open_one) return lock();  // every slot is still being opened

  // A read-only connection of its own; the writer has made the file and its WAL companions.
  auto opened = open_read_only(WORKSPACE_BUSY_TIMEOUT_MS);
  std::unique_ptr<Reader> reader;
  std::unique_lock<std::mutex> held;
  if (opened) {
    reader = std::make_unique<Reader>();
    reader->db = std::move(*opened);
    reader->used = Clock::now();
    held = std::unique_lock<std::mutex>(reader->mutex);
  }
  Reader* made = reader.get();
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    --opening_;
    if (reader) readers_.push_back(std::move(reader));
  }
  if (made == nullptr) return lock();
  return LockedDb(std::move(held), made->db);
}

namespace {

// Every primary code under which a commit may have reached the log in part or whole.
bool outcome_unknown(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_NOMEM;
}

constexpr std::string_view kMarkCommit = "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_commit', ?1)";
constexpr std::string_view kReadMark = "SELECT value FROM meta WHERE key = 'last_commit'";

// A mark no other transaction of any daemon has: the process, when it began, and a count.
std::string next_mark() {
  static const std::string origin =
      fmt::format("{}.{:x}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count());
  static std::atomic<std::uint64_t> count{0};
  return fmt::format("{}.{}", origin, count.fetch_add(1, std::memory_order_relaxed));
}

std::optional<std::string> read_mark(Database& db) {
  auto stmt = db.cached(kReadMark);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->text(0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Takes `mutex` within `deadline`; the holder of a reader or a watch never waits for the writer,
// so this only waits for a statement to finish.
std::unique_lock<std::mutex> take_within(std::mutex& mutex, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> held(mutex, std::try_to_lock);
  while (!held.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)held.try_lock();
  }
  return held;
}

}  // namespace

Result<void> WorkspaceDb::write(const Write& work) {
  auto held = lock();
  return write(held, work);
}

Result<void> WorkspaceDb::write(LockedDb& held, const Write& work) {
  Database& db = held.db();
  if (auto begun = db.exec_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto done = work(held);
  // Some failures (a full disk, an I/O error) end the whole transaction themselves.
  if (!db.in_transaction()) return done;
  if (!done) {
    (void)db.exec_batch("ROLLBACK");
    return done;
  }
  return commit(held);
}

Result<void> WorkspaceDb::commit(LockedDb& held) {
  Database& db = held.db();
  std::string mark = next_mark();
  bool marked = false;
  if (auto stmt = db.cached(kMarkCommit); stmt && stmt->bind(1, mark) && stmt->run()) marked = true;
  if (!db.in_transaction()) return Error(db.last_error());
  auto committed = db.exec_batch("COMMIT");
  if (committed) return committed;
  const int code = db.last_error_code();
  if (db.in_transaction()) (void)db.exec_batch("ROLLBACK");
  if (!outcome_unknown(code) || !marked) return committed;
  // The store says what happened once the log has been read afresh.
  if (!file_.empty() && !reconnect()) return committed;
  if (read_mark(db_) == mark) return {};
  return committed;
}

bool WorkspaceDb::reconnect() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(WORKSPACE_BUSY_TIMEOUT_MS);
  std::vector<std::unique_lock<std::mutex>> holds;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    for (auto& reader : readers_) {
      auto held = take_within(reader->mutex, deadline);
      if (!held.owns_lock()) return false;
      holds.push_back(std::move(held));
    }
    for (auto& slot : watches_) {
      Watch* watch = slot.load(std::memory_order_acquire);
      if (watch == nullptr) continue;
      auto held = take_within(watch->mutex, deadline);
      if (!held.owns_lock()) return false;
      holds.push_back(std::move(held));
    }
    // Every other connection closes first, so that the writer's close is the last one and the
    // next open finds the log as a restarted daemon would.
    for (auto& reader : readers_) reader->db = Database();
    for (auto& slot : watches_) {
      if (Watch* watch = slot.load(std::memory_order_acquire)) {
        watch->db = Database();
        watch->seen = -1;
      }
    }
    // Kept list texts may tell what is no longer stored.
    commits_.fetch_add(1, std::memory_order_acq_rel);
  }
  db_ = Database();
  writer_renewal_due_ = false;
  return renew_writer();
}

void WorkspaceDb::checkpoint(bool empty_log) {
  if (!db_) return;
  // A passive checkpoint waits for no reader and copies what no reader still needs. Emptying the
  // log waits for no one either: a reader of another process makes it do what a passive one does.
  db_.busy_timeout(0);
  sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, empty_log ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                            nullptr, nullptr);
  db_.busy_timeout(WORKSPACE_BUSY_TIMEOUT_MS);
  // What an idle writer keeps of its pages is given back until it is used again.
  sqlite3_db_release_memory(db_.handle());
}

Result<void> WorkspaceDb::grouped_write(const Write& work) {
  Pending mine{&work, {}, false};
  std::unique_lock<std::mutex> g(group_mutex_);
  group_.push_back(&mine);
  // One thread at a time leads: it takes every work waiting then (its own among them), runs
  // them in one transaction and hands the lead to a thread whose work came later.
  group_changed_.wait(g, [&] { return mine.done || !leading_; });
  if (mine.done) return std::move(mine.result);
  leading_ = true;
  std::vector<Pending*> group;
  group.swap(group_);
  g.unlock();
  run_group(group);
  g.lock();
  for (Pending* p : group) p->done = true;
  leading_ = false;
  group_changed_.notify_all();
  return std::move(mine.result);
}

WorkspaceDb::WriteQueue WorkspaceDb::write_queue() {
  std::lock_guard<std::mutex> g(group_mutex_);
  return WriteQueue{group_.size(), leading_};
}

void WorkspaceDb::run_group(const std::vector<Pending*>& group) {
  auto held = lock();
  Database& db = held.db();
  const auto end_transaction = [&] {
    if (db.in_transaction()) (void)db.exec_batch("ROLLBACK");
  };
  bool together = db.exec_batch("BEGIN IMMEDIATE").ok();
  if (together) {
    for (Pending* p : group) {
      p->result = (*p->work)(held);
      // Some failures (a full disk, an I/O error) end the whole transaction.
      if (!db.in_transaction()) {
        together = false;
        break;
      }
    }
    if (together && !commit(held).ok()) together = false;
    if (!together) end_transaction();
  }
  if (together) return;
  for (Pending* p : group) {
    if (auto begun = db.exec_batch("BEGIN IMMEDIATE"); !begun) {
      p->result = std::move(begun).error();
      continue;
    }
    p->result = (*p->work)(held);
    if (!db.in_transaction()) continue;
    if (auto committed = commit(held); !committed) {
      p->result = std::move(committed).error();
      end_transaction();
    }
  }
}

std::optional<std::uint64_t> WorkspaceDb::look(Watch& watch) {
  watch.used = Clock::now();
  auto stmt = watch.db.cached("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto version = stmt->integer(0);
  if (!version) return std::nullopt;
  if (*version != watch.seen) {
    watch.seen = *version;
    commits_.fetch_add(1, std::memory_order_acq_rel);
  }
  return commits_.load(std::memory_order_acquire);
}

bool WorkspaceDb::reopen(Watch& watch) {
  if (watch.db) return true;
  // A look never waits for another connection's lock: when SQLite is busy, the list is rendered
  // afresh instead.
  auto opened = open_read_only(0);
  if (!opened) return false;
  watch.db = std::move(*opened);
  // Versions of another connection say nothing: the first look counts as a change, which only
  // makes a list be rendered once more.
  watch.seen = -1;
  return true;
}

std::optional<std::uint64_t> WorkspaceDb::commits(bool wait) {
  if (file_.empty()) return std::nullopt;
  const std::size_t start = next_watch_.fetch_add(1, std::memory_order_relaxed);
  std::size_t open = 0;
  for (std::size_t k = 0; k < kWatches; ++k) {
    Watch* watch = watches_[(start + k) % kWatches].load(std::memory_order_acquire);
    if (watch == nullptr) continue;
    ++open;
    std::unique_lock<std::mutex> held(watch->mutex, std::try_to_lock);
    if (!held.owns_lock()) continue;
    // A watch closed for idleness opens again only for a look that may wait.
    if (watch->db || (wait && reopen(*watch))) return look(*watch);
  }
  if (!wait) return std::nullopt;
  if (open < kWatches) {
    // Every open watch is busy (or none is open yet): one more, opened on the blocking pool.
    std::lock_guard<std::mutex> opening(watches_mutex_);
    for (std::size_t k = 0; k < kWatches; ++k) {
      if (watches_[k].load(std::memory_order_acquire) != nullptr) continue;
      auto made = std::make_unique<Watch>();
      if (!reopen(*made)) break;
      Watch* watch = made.get();
      watch_owners_[k] = std::move(made);
      std::unique_lock<std::mutex> held(watch->mutex);
      watches_[k].store(watch, std::memory_order_release);
      return look(*watch);
    }
  }
  Watch* watch = watches_[start % kWatches].load(std::memory_order_acquire);
  if (watch == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> held(watch->mutex);
  if (!reopen(*watch)) return std::nullopt;
  return look(*watch);
}

std::size_t WorkspaceDb::release_idle(Clock::time_point before) {
  std::size_t closed = 0;
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    for (auto& reader : readers_) {
      std::unique_lock<std::mutex> held(reader->mutex, std::try_to_lock);
      // A reader in use right now is left alone and counts as open.
      if (held.owns_lock() && reader->db && reader->used < before) {
        reader->db = Database();
        ++closed;
      } else if (!held.owns_lock() || reader->db) {
        ++open;
      }
    }
  }
  for (auto& slot : watches_) {
    Watch* watch = slot.load(std::memory_order_acquire);
    if (watch == nullptr) continue;
    std::unique_lock<std::mutex> held(watch->mutex, std::try_to_lock);
    if (held.owns_lock() && watch->db && watch->used < before) {
      watch->db = Database();
      ++closed;
    } else if (!held.owns_lock() || watch->db) {
      ++open;
    }
  }
  {
    std::lock_guard<std::mutex> guard(rendered_mutex_);
    for (auto& [name, slot] : rendered_) {
      if (slot.used < before) slot.text.reset();
    }
  }
  if (closed > 0) writer_renewal_due_ = true;
  if (open == 0 && (writer_renewal_due_ || written_since_checkpoint_)) {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (held.owns_lock()) {
      const bool writer_idle = writer_used_ < before;
      if (writer_idle && written_since_checkpoint_) {
        // Nothing else of the workspace is open, so emptying the log waits for no one, and the
        // next open of its index finds nothing to read back.
        checkpoint(true);
        writer_renewal_due_ = true;
      }
      if (writer_renewal_due_ && renew_writer()) {
        writer_renewal_due_ = false;
        if (writer_idle) written_since_checkpoint_ = false;
        ++closed;
      }
    }
  }
  return closed;
}

bool WorkspaceDb::renew_writer() {
  // SQLite keeps the descriptors of a closed connection open while another connection of this
  // process holds a lock on the same file (closing them would drop the process's locks), and in
  // WAL mode an open connection always holds one. The readers and watches that closed above
  // therefore give their descriptors back only when the writer closes too: it is replaced by a
  // fresh connection, which takes no lock until its first statement, so closing the old one lets
  // them all go. Without a file (a database made in memory) there is nothing to renew. The file
  // is not created again if it went missing: the old connection then stays.
  if (file_.empty()) return true;
  auto fresh = Database::open(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!fresh) return false;
  fresh->keep_log();
  fresh->busy_timeout(WORKSPACE_BUSY_TIMEOUT_MS);
  // A setting of the connection, which reads nothing and takes no lock.
  if (!fresh->exec_batch("PRAGMA foreign_keys = ON")) return false;
  // Nothing is read until the next request: the log, its index and the schema stay closed.
  db_ = std::move(*fresh);
  return true;
}

std::size_t WorkspaceDb::extra_connections() {
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    for (auto& reader : readers_) {
      std::lock_guard<std::mutex> held(reader->mutex);
      if (reader->db) ++open;
    }
  }
  for (auto& slot : watches_) {
    Watch* watch = slot.load(std::memory_order_acquire);
    if (watch == nullptr) continue;
    std::lock_guard<std::mutex> held(watch->mutex);
    if (watch->db) ++open;
  }
  return open;
}

std::shared_ptr<const SealedText> WorkspaceDb::kept(const std::string& name) {
  auto now = commits(false);
  if (!now) return nullptr;
  std::lock_guard<std::mutex> guard(rendered_mutex_);
  auto found = rendered_.find(name);
  if (found == rendered_.end() || found->second.commits != *now) return nullptr;
  if (found->second.text) found->second.used = Clock::now();
  return found->second.text;
}

Result<std::shared_ptr<const SealedText>> WorkspaceDb::rendered(const std::string& name, const Render& render) {
  // The count is read before the text's snapshot begins: a commit in between makes the kept text
  // newer than its count says, which only costs the next request a fresh render.
  auto now = commits(true);
  std::size_t hint = 0;
  {
    std::lock_guard<std::mutex> guard(rendered_mutex_);
    if (auto found = rendered_.find(name); found != rendered_.end()) {
      if (now && found->second.text && found->second.commits == *now) {
        found->second.used = Clock::now();
        return found->second.text;
      }
      hint = found->second.size;
    }
  }
  Result<std::string> text = [&] {
    auto reader = read();
    auto made = render(reader, hint);
    // A big text read many pages: the reader lets its cache of them go.
    if (made && made->size() >= kLargeText) sqlite3_db_release_memory(reader.db().handle());
    return made;
  }();
  if (!text) return std::move(text).error();
  // Building a big text left free memory in the heaps of the threads that did it; it goes back
  // to the system now rather than staying resident until those heaps happen to shrink.
  if (text->size() >= kLargeText) malloc_trim(0);
  const std::size_t size = text->size();
  const bool keep = now && size <= kRenderedLimit;
  auto shared = seal_text(std::move(*text), keep && size >= kSealedFrom);
  std::lock_guard<std::mutex> guard(rendered_mutex_);
  Rendered& slot = rendered_[name];
  // A render that began later and finished first has kept a newer text: it stays.
  if (slot.text && now && slot.commits > *now) return shared;
  slot.size = size;
  slot.commits = now ? *now : 0;
  slot.text = keep ? shared : nullptr;
  slot.used = Clock::now();
  return shared;
}

Result<std::shared_ptr<WorkspaceDb>> ConnectionCache::open(std::string_view ws) {
  const std::string key(ws);
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second;
    auto& slot = opening_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    opening = slot;
  }
  // Only one request opens a given workspace at a time; one that waited here finds the
  // connection that the other made. A failed open caches nothing, so the next one tries anew.
  std::lock_guard<std::mutex> opening_guard(*opening);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  }
  auto db = open_workspace_connection(ws);
  if (!db) return std::move(db).error();
  auto shared = std::make_shared<WorkspaceDb>(std::move(*db), database_path(ws));
  {
    // Before any request of this daemon uses the workspace, what a killed one left half done is
    // finished or undone.
    auto held = shared->lock();
    recover_workspace_files(ws, held);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.insert_or_assign(key, shared);
  return shared;
}

std::shared_ptr<WorkspaceDb> ConnectionCache::find(std::string_view ws) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = entries_.find(std::string(ws));
  return found == entries_.end() ? nullptr : found->second;
}

std::size_t ConnectionCache::release_idle(WorkspaceDb::Clock::time_point before) {
  std::vector<std::shared_ptr<WorkspaceDb>> open;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    open.reserve(entries_.size());
    for (const auto& [ws, db] : entries_) open.push_back(db);
  }
  // The cache is not locked while connections close.
  std::size_t closed = 0;
  for (const auto& db : open) closed += db->release_idle(before);
  // What the closed connections held sits free in the heaps of whichever threads used them; it
  // goes back to the system now rather than when those heaps happen to shrink.
  if (closed > 0) malloc_trim(0);
  return closed;
}

void ConnectionCache::checkpoint_all() {
  std::vector<std::shared_ptr<WorkspaceDb>> open;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [ws, db] : entries_) open.push_back(db);
  }
  for (const auto& db : open) {
    auto held = db->lock();
    db->checkpoint();
  }
}

void ConnectionCache::release_idle_after(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> guard(sweeper_mutex_);
  if (sweeper_.joinable()) return;
  // Checked four times per `idle`, so an idle connection closes between one and one and a
  // quarter `idle` after its last use.
  const auto period = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(1));
  sweeper_ = std::thread([this, idle, period] {
    std::unique_lock<std::mutex> held(sweeper_mutex_);
    while (!sweeper_wake_.wait_for(held, period, [this] { return stopping_; })) {
      held.unlock();
      release_idle(WorkspaceDb::Clock::now() - idle);
      held.lock();
    }
  });
}

ConnectionCache::~ConnectionCache() {
  {
    std::lock_guard<std::mutex> guard(sweeper_mutex_);
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::size_t ConnectionCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace lumox::db
