#include "main/routes/projects.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "db/connection_cache.hpp"
#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/recovery.hpp"
#include "db/scratch.hpp"
#include "db/store.hpp"
#include "db/text.hpp"
#include "lumox/workspace_id.hpp"
#include "main/log/logger.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"
#include "main/routes/lists.hpp"

namespace lumox::routes {

namespace fs = std::filesystem;

// The colours of new projects, taken in turn by the number of projects already there.
constexpr std::array<std::string_view, 10> PROJECT_PALETTE = {
    "#f97316", "#ef4444", "#ec4899", "#a855f7", "#6366f1", "#3b82f6", "#06b6d4", "#10b981", "#84cc16", "#eab308",
};

// Everything of a new project's AGENTS.md after the "# {name}" heading.
constexpr std::string_view AGENTS_TEMPLATE_BODY =
    "\n"
    "\n"
    "## About this project\n"
    "\n"
    "Brief description of what this project is for, who the audience is, and what success looks like.\n"
    "\n"
    "## Voice & tone\n"
    "\n"
    "- First person plural (\"we\")\n"
    "- Confident but not boastful\n"
    "- Plain English, no jargon\n"
    "\n"
    "## Audience\n"
    "\n"
    "Describe the primary audience (e.g. CMOs, marketing ops, founders).\n"
    "\n"
    "## Rules\n"
    "\n"
    "- Don't make claims we can't back up\n"
    "- Avoid clich\xc3\xa9s (\"unlock\", \"empower\", \"revolutionize\")\n"
    "- Numbers and proof points over adjectives\n"
    "\n"
    "## Resources\n"
    "\n"
    "Links to brand guidelines, knowledge docs, past examples, and any reference material agents in this\n"
    "project should use.\n";

std::string agents_template(std::string_view name) {
  std::string text = "# ";
  text.append(name);
  text.append(AGENTS_TEMPLATE_BODY);
  return text;
}

namespace {

std::string folder_name(const db::Project& project) { return db::project_folder_name(project); }

// A parked folder carries the project id in its name, so the id must fit in one path component.
bool parkable(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool rename_path(const fs::path& from, const fs::path& to) { return db::rename_path(from, to).ok(); }

http::Reply project_reply(const db::Project& project) { return http::json_text_reply(records::write_json(project)); }

// The first of base, base-2, base-3 … that `taken` reports free.
template <class Taken>
Result<std::string> unique_slug(const std::string& base, Taken taken) {
  std::string candidate = base;
  for (int k = 2;; ++k) {
    auto count = taken(candidate);
    if (!count) return std::move(count).error();
    if (*count == 0) return candidate;
    candidate = base + "-" + std::to_string(k);
  }
}

}  // namespace

http::Reply handle_list_projects(const AppState& state, const std::string& ws) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  // Kept while nothing changes the workspace: most reads of a list find it already written.
  return http::json_text_reply((*db)->rendered(kProjectList, [](db::LockedDb& reader, std::size_t hint) {
    return records::write_rows<db::ProjectRow>(
        [&](const db::RowVisitor<db::ProjectRow>& visit) { return db::each_project(reader, visit); },
        records::write_project<db::ProjectRow>, hint);
  }));
}

http::Reply handle_create_project(const AppState& state, const std::string& ws, const records::NewProject& body) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  const std::string name(db::trim_unicode_whitespace(body.name));
  if (name.empty()) return http::text_reply(400, "name required");

  const std::int64_t created_at = db::now_secs();
  const std::string id = db::project_id(created_at, db::nanos_hex());
  std::string slug;
  {
    // One hold from the count to the insertion: no other request can take the slug between the
    // check and the row, and creations one after another take consecutive colours.
    auto held = (*db)->lock();
    auto count = db::count_projects(held);
    if (!count) return http::error_response(500, count.error());
    const auto color = PROJECT_PALETTE[static_cast<std::size_t>(*count % 10)];
    auto chosen = unique_slug(
        db::slugify(name), [&](const std::string& candidate) { return db::count_projects_with_slug(held, candidate); });
    if (!chosen) return http::error_response(500, chosen.error());
    slug = std::move(*chosen);
    if (auto inserted = (*db)->write(
            held, [&](db::LockedDb& h) { return db::insert_project(h, id, name, slug, color, created_at); });
        !inserted)
      return http::error_response(500, inserted.error());
  }

  const std::string instructions = agents_template(name);
  const fs::path folder = db::project_dir(ws, slug);
  if (auto made = db::create_dir_all(folder); !made) {
    log::warn("create project dir", {{"error", made.error().message}});
  } else if (auto written = db::write_file_atomic(folder / "AGENTS.md", instructions, db::FileAccess::as_before);
             !written) {
    log::warn("write AGENTS.md", {{"error", written.error().message}});
  }
  db::ProjectFields fields;
  fields.instructions = instructions;
  (void)db::update_project_row(**db, id, fields);

  auto project = db::get_project(**db, id);
  if (!project) return http::error_response(500, project.error());
  if (!*project) return http::text_reply(404, "project vanished");
  return project_reply(**project);
}

http::Reply handle_get_project(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  auto project = db::get_project(**db, id);
  if (!project) return http::error_response(500, project.error());
  if (!*project) return http::text_reply(404, "project not found");
  return project_reply(**project);
}

namespace {

// What a change did so far, taken back in reverse order unless the change is kept: the file,
// the transaction, the folder's move, a folder made for the file.
class ChangeUndo {
 public:
  explicit ChangeUndo(db::LockedDb& held) : held_(held) {}
  ChangeUndo(const ChangeUndo&) = delete;
  ChangeUndo& operator=(const ChangeUndo&) = delete;
  ~ChangeUndo() {
    if (kept_) return;
    if (file) file->undo();
    db::Database& d = held_.db();
    if (d.in_transaction()) (void)d.exec_batch("ROLLBACK");
    (void)unpark();
    std::error_code ignored;
    if (made_folder) fs::remove(*made_folder, ignored);
  }

  // The folder waits under a parked name that carries the project id while the row changes, so
  // that the next open of the workspace puts it where the row says if the daemon is killed.
  bool park(const std::string& id, const fs::path& from) {
    parked_.emplace(from.parent_path(), db::kParkedPrefix, "." + id);
    if (!rename_path(from, parked_->path())) {
      parked_.reset();
      return false;
    }
    from_ = from;
    return true;
  }
  // Fails when the folder stays parked.
  Result<void> unpark() {
    Result<void> back;
    if (parked_) back = db::rename_path(parked_->path(), from_);
    parked_.reset();
    return back;
  }
  const fs::path* parked() const { return parked_ ? &parked_->path() : nullptr; }
  // Once committed: the parked folder goes to its new place.
  bool settle(const fs::path& to) {
    if (!parked_ || !rename_path(parked_->path(), to)) return false;
    parked_.reset();
    return true;
  }
  void keep() {
    kept_ = true;
    if (file) file->keep();
  }

  std::optional<db::FileReplacement> file;
  std::optional<fs::path> made_folder;

 private:
  db::LockedDb& held_;
  std::optional<db::ScratchPath> parked_;
  fs::path from_;
  bool kept_ = false;
};

// The change runs as one transaction under the workspace's hold, with the folder's move and the
// AGENTS.md write inside it, so a change answered with a failure leaves the row, the slug, the
// folder and the file as they were. The file is staged (where a full disk or a read-only folder
// stops it) and put in place before the commit; a commit that fails then puts the old file back.
http::Reply change_project(db::WorkspaceDb& store, db::LockedDb& held, const std::string& ws, const std::string& id,
                           records::ProjectUpdate& body) {
  if (auto begun = held.db().exec_batch("BEGIN IMMEDIATE"); !begun) return http::error_response(500, begun.error());
  ChangeUndo undo(held);
  auto old = db::get_project(held, id);
  if (!old) return http::error_response(500, old.error());
  if (!*old) return http::text_reply(404, "project not found");
  const db::Project& before = **old;

  std::optional<fs::path> move_to;
  if (body.name && *body.name != before.name) {
    // The new slug is unique among the other projects, so a rename never takes over a folder
    // that another project uses. The stored slug follows the folder: it changes when the folder
    // moved, or when there was no folder to move; otherwise the files stay reachable under the
    // old slug.
    auto new_slug = unique_slug(db::slugify(*body.name), [&](const std::string& candidate) {
      return db::count_other_projects_with_slug(held, candidate, id);
    });
    if (new_slug && *new_slug != folder_name(before)) {
      body.slug.reset();
      const fs::path from = db::project_dir(ws, folder_name(before));
      const fs::path to = db::project_dir(ws, *new_slug);
      db::ProjectFields slug_only;
      slug_only.slug = *new_slug;
      if (!db::path_exists(from)) {
        (void)db::update_project_row(held, id, slug_only);
      } else if (!db::path_exists(to) && parkable(id) && undo.park(id, from)) {
        if (db::update_project_row(held, id, slug_only)) move_to = to;
        else (void)undo.unpark();
      }
    }
  }

  db::ProjectFields fields{body.name, body.slug, body.description, body.instructions, body.knowledge, body.color};
  if (auto updated = db::update_project_row(held, id, fields); !updated)
    return http::error_response(500, updated.error());
  auto project = db::get_project(held, id);
  if (!project) return http::error_response(500, project.error());
  if (!*project) return http::text_reply(404, "project vanished");

  if (body.instructions) {
    // The client is told when its instructions did not reach the file, and then nothing changed.
    const fs::path folder = move_to ? *undo.parked() : db::project_dir(ws, folder_name(**project));
    if (!move_to) db::restore_parked_project_folder(ws, id, folder);
    const bool existed = db::path_exists(folder);
    if (auto made = db::create_dir_all(folder); !made) return http::error_response(500, made.error());
    if (!existed) undo.made_folder = folder;
    auto staged = db::FileReplacement::stage(folder / "AGENTS.md", *body.instructions, db::FileAccess::as_before);
    if (!staged) return http::error_response(500, staged.error());
    undo.file = std::move(*staged);
    if (auto placed = undo.file->place(); !placed) {
      undo.file.reset();
      return http::error_response(500, placed.error());
    }
  }

  // A commit whose outcome was unknown answers what the store holds after reading it afresh; the
  // undo then puts the file and the folder back in line with a row that did not change.
  if (auto committed = store.commit(held); !committed) return http::error_response(500, committed.error());
  undo.keep();
  if (move_to && !undo.settle(*move_to)) {
    // Something took the new folder's name meanwhile: the folder goes back and the slug with it.
    auto reset = store.write(held, [&](db::LockedDb& h) { return db::set_project_slug(h, id, before.slug); });
    if (!reset) {
      // The row keeps the new slug, so the folder must get there; when it cannot, the client is
      // told, and the parked folder (whose name says whose it is) waits for the next open.
      if (!undo.settle(*move_to)) return http::error_response(500, reset.error());
    } else if (auto back = undo.unpark(); !back) {
      return http::error_response(500, back.error());
    } else if (auto reread = db::get_project(held, id); reread && *reread) {
      project = std::move(reread);
    }
  }
  return project_reply(**project);
}

}  // namespace

http::Reply handle_update_project(const AppState& state, const std::string& ws, const std::string& id,
                                  records::ProjectUpdate body) {
  // A slug names a folder inside the workspace, so it follows the workspace-id rule.
  if (body.slug && !lumox::is_valid_workspace_id(*body.slug)) return http::text_reply(400, "invalid slug");
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  auto held = (*db)->lock();
  return change_project(**db, held, ws, id, body);
}

http::Reply handle_delete_project(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  // The folder is parked before the row goes and removed after it, so a crash leaves either the
  // project with its folder put back, or no project and a parked folder that the next open
  // removes; never a folder that no row names.
  std::optional<db::ScratchPath> parked;
  std::optional<fs::path> unparked;
  {
    auto held = (*db)->lock();
    auto project = db::get_project(held, id);
    if (!project) return http::error_response(500, project.error());
    fs::path folder;
    if (*project) {
      // A folder that another project still names stays; so does any folder when that cannot be
      // told.
      const std::string name = folder_name(**project);
      auto naming = db::count_projects_naming_folder(held, name);
      folder = db::project_dir(ws, name);
      if (naming && *naming == 1 && db::path_exists(folder)) {
        if (parkable(id)) {
          parked.emplace(folder.parent_path(), db::kParkedPrefix, "." + id);
          if (!rename_path(folder, parked->path())) parked.reset();
        }
        if (!parked) unparked = folder;
      }
    }
    if (auto deleted = (*db)->write(held, [&](db::LockedDb& h) { return db::delete_project_row(h, id); }); !deleted) {
      // The row stays, so its folder comes back; one that cannot keeps its parked name, which
      // the next open of the workspace puts right.
      if (parked) (void)rename_path(parked->path(), folder);
      return http::error_response(500, deleted.error());
    }
  }
  std::error_code ignored;
  if (parked) fs::remove_all(parked->path(), ignored);
  if (unparked) fs::remove_all(*unparked, ignored);
  return http::empty_reply(204);
}

http::Reply handle_project_path(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  auto project = db::get_project(**db, id);
  if (!project) return http::error_response(500, project.error());
  if (!*project) return http::text_reply(404, "project not found");
  const fs::path folder = db::project_dir(ws, folder_name(**project));
  // A folder that a failed change left parked comes back before an empty one takes its place.
  db::restore_parked_project_folder(ws, id, folder);
  (void)db::create_dir_all(folder);
  return http::json_reply(records::to_json(records::PathResp{folder.string()}));
}

}  // namespace lumox::routes
