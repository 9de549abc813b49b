#include "db/connection_cache.hpp"

#include "db/recovery.hpp"
#include "db/schema.hpp"

namespace lumox::db {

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
  auto shared = std::make_shared<WorkspaceDb>(std::move(*db));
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

std::size_t ConnectionCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace lumox::db
