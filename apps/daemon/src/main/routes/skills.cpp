#include "main/routes/skills.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "db/connection_cache.hpp"
#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/scratch.hpp"
#include "db/store.hpp"
#include "lumox/os_error.hpp"
#include "lumox/workspace_id.hpp"
#include "main/process/child.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"
#include "main/routes/lists.hpp"
#include "main/skills/skills.hpp"

namespace lumox::routes {

namespace fs = std::filesystem;

namespace {

http::Reply conflict_response(const std::string& folder) {
  return http::text_reply(409, "Skill '" + folder + "' already installed");
}
http::Reply clone_failed_response() { return http::text_reply(400, "git clone returned non-zero"); }
http::Reply copy_failed_response(const lumox::Error& failure) {
  return http::text_reply(500, "copy failed: " + failure.message);
}

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

bool rename_path(const fs::path& from, const fs::path& to) { return db::rename_path(from, to).ok(); }

// Puts a fetched skill in place and records it, under the workspace's hold so that two
// installations of one folder name cannot both win. A skill counts as installed when its row is
// stored and its folder is there; a folder without a row (left by a crash or put there by hand)
// is replaced, so that nothing outside a real installation blocks installing the skill. The
// fetched folder is parked under a name that carries the skill's folder name while the row is
// written, so that after a crash the next open either finishes the move (the row was stored) or
// removes it (it was not). Gives the reply when the skill is not installed, and fills `discard`
// with a folder to remove once the hold is let go.
std::optional<http::Reply> put_in_place(db::WorkspaceDb& store, db::LockedDb& held, const fs::path& staged,
                                        const fs::path& target, const std::string& folder, const db::Skill& skill,
                                        std::optional<db::ScratchPath>& discard) {
  auto recorded = db::skill_recorded(held, skill.id);
  if (!recorded) return http::error_response(500, recorded.error());
  const bool occupied = db::path_exists(target);
  if (*recorded && occupied) return conflict_response(folder);

  const fs::path skills = target.parent_path();
  if (occupied) {
    discard.emplace(skills, db::kDiscardedPrefix);
    if (!rename_path(target, discard->path())) {
      const int err = errno;
      discard.reset();
      return http::text_reply(500, lumox::os_error_text(err));
    }
  }
  // Puts the replaced folder back when this installation does not complete.
  auto restore = [&] {
    if (discard && rename_path(discard->path(), target)) discard.reset();
  };
  // The folder goes in place before its row is stored: the skill is installed exactly when the
  // row is, so an answered failure is never an installation after a restart, and a crash in
  // between leaves a folder without a row, which the next installation replaces.
  if (auto moved = db::rename_path(staged, target); !moved) {
    restore();
    return http::error_response(500, moved.error());
  }
  if (auto stored = store.write(held, [&](db::LockedDb& h) { return db::upsert_skill(h, skill); }); !stored) {
    (void)db::rename_path(target, staged);
    restore();
    return http::error_response(500, stored.error());
  }
  return std::nullopt;
}

lumox::Result<process::Finished> clone(const std::string& source, const fs::path& target) {
  process::Command git;
  // "--" keeps a source that begins with "-" from being read as an option of git.
  git.argv = {"git", "clone", "--depth", "1", "--", source, target.string()};
  // No prompt can be answered from a daemon, and only the usual transports are allowed (no
  // "ext::" helper commands named by a source).
  git.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", "http:https:ssh:git:file"}};
  return process::run(git);
}

}  // namespace

http::Reply handle_list_skills(const AppState& state, const std::string& ws) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db.ok()) return http::error_response(500, db.error());
  // Kept while nothing changes the workspace: most reads of a list find it already written.
  return http::json_text_reply((*db)->rendered(kSkillList, [](db::LockedDb& reader, std::size_t hint) {
    return records::write_rows<db::SkillRow>(
        [&](const db::RowVisitor<db::SkillRow>& visit) { return db::each_skill(reader, visit); },
        records::write_skill<db::SkillRow>, hint);
  }));
}

http::Reply handle_install_skill(const AppState& state, const std::string& ws, const records::InstallSkill& body) {
  const std::string& source = body.source;
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db.ok()) return http::error_response(500, db.error());
  const std::int64_t installed_at = db::now_secs();

  const fs::path skills = db::skills_dir(ws);
  if (auto made = db::create_dir_all(skills); !made.ok()) return http::error_response(500, made.error());

  const skills::SourceKind kind = skills::kind_of(source);
  // A NUL byte would cut the path or the argument short in the system calls below.
  const bool has_nul = source.find('\0') != std::string::npos;
  std::string folder;
  if (kind == skills::SourceKind::repository) {
    folder = skills::repository_folder_name(source);
    if (has_nul) return clone_failed_response();
  } else {
    if (has_nul || !db::path_exists(source)) return http::text_reply(404, "path does not exist: " + source);
    folder = skills::local_folder_name(source);
  }
  // An empty name, "." and ".." name the skills folder or its parent, which are always there.
  if (!lumox::is_valid_workspace_id(folder)) return conflict_response(folder);
  const fs::path target = skills / folder;
  const std::string id = db::skill_id(folder);
  {
    auto held = (*db)->lock();
    auto recorded = db::skill_recorded(held, id);
    if (!recorded.ok()) return http::error_response(500, recorded.error());
    if (*recorded && db::path_exists(target)) return conflict_response(folder);
  }

  // The skill is fetched into a folder of its own beside the others; it takes the skill's name
  // only once it is complete, so a failed or killed fetch never leaves a half skill in its place.
  const db::ScratchPath staged(skills, db::kStagedPrefix);
  const fs::path& staging = staged.path();
  if (kind == skills::SourceKind::repository) {
    auto cloned = clone(source, staging);
    if (!cloned.ok()) {
      remove_folder(staging);
      return http::text_reply(500, "git clone failed: " + cloned.error().message);
    }
    if (!cloned->succeeded()) {
      remove_folder(staging);
      return clone_failed_response();
    }
  } else if (auto copied = skills::copy_dir_recursive(source, staging); !copied.ok()) {
    remove_folder(staging);
    return copy_failed_response(copied.error());
  }

  auto manifest = skills::read_skill_manifest(staging / "SKILL.md")
                      .value_or(skills::SkillManifest{folder, std::nullopt, std::nullopt});
  db::Skill skill{id,
                  std::move(manifest.name),
                  std::move(manifest.description),
                  source,
                  std::string(skills::kind_name(kind)),
                  std::move(manifest.version),
                  installed_at};
  std::optional<db::ScratchPath> discard;
  std::optional<http::Reply> refused;
  {
    auto held = (*db)->lock();
    refused = put_in_place(**db, held, staging, target, folder, skill, discard);
  }
  // Whatever did not take the skill's place goes once the hold is let go.
  remove_folder(staging);
  if (discard) remove_folder(discard->path());
  if (refused) return std::move(*refused);
  return http::json_text_reply(records::write_json(skill));
}

// 204 whether the skill was there or not; a failure of the database answers 500. The folder, only
// ever a recorded skill's and found through its id, is parked before the row goes and removed
// after it: a crash leaves the skill with its folder put back, or no row and a parked folder that
// the next open removes.
http::Reply handle_delete_skill(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db.ok()) return http::error_response(500, db.error());
  constexpr std::string_view prefix = "skill_";
  std::optional<db::ScratchPath> parked;
  std::optional<fs::path> unparked;
  {
    auto held = (*db)->lock();
    auto recorded = db::skill_recorded(held, id);
    if (!recorded.ok()) return http::error_response(500, recorded.error());
    const std::string folder = id.compare(0, prefix.size(), prefix) == 0 ? id.substr(prefix.size()) : std::string();
    const fs::path target = db::skills_dir(ws) / folder;
    if (*recorded && lumox::is_valid_workspace_id(folder) && db::path_exists(target)) {
      parked.emplace(db::skills_dir(ws), db::kParkedPrefix, "." + folder);
      if (!rename_path(target, parked->path())) {
        parked.reset();
        unparked = target;
      }
    }
    if (auto deleted = (*db)->write(held, [&](db::LockedDb& h) { return db::delete_skill_row(h, id); });
        !deleted.ok()) {
      if (parked) (void)rename_path(parked->path(), target);
      return http::error_response(500, deleted.error());
    }
  }
  if (parked) remove_folder(parked->path());
  if (unparked) remove_folder(*unparked);
  return http::empty_reply(204);
}

}  // namespace lumox::routes
