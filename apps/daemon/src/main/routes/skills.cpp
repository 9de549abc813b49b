#include "main/routes/skills.hpp"

#include <system_error>

#include "db/connection_cache.hpp"
#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/store.hpp"
#include "main/process/child.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"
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

// A folder that this installation made is taken away again when a later step fails, so that a
// failed attempt does not block the next one with "already installed".
void remove_made_folder(const fs::path& target) {
  std::error_code ignored;
  fs::remove_all(target, ignored);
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
  auto skills = db::select_skills(**db);
  if (!skills.ok()) return http::error_response(500, skills.error());
  return http::json_reply(records::to_json_array(*skills));
}

http::Reply handle_install_skill(const AppState& state, const std::string& ws, records::InstallSkill body) {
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
  fs::path target;
  if (kind == skills::SourceKind::repository) {
    folder = skills::repository_folder_name(source);
    if (has_nul) return clone_failed_response();
    target = skills / folder;
    if (db::path_exists(target)) return conflict_response(folder);
    auto cloned = clone(source, target);
    if (!cloned.ok()) return http::text_reply(500, "git clone failed: " + cloned.error().message);
    if (!cloned->succeeded()) {
      remove_made_folder(target);
      return clone_failed_response();
    }
  } else {
    if (has_nul || !db::path_exists(source)) return http::text_reply(404, "path does not exist: " + source);
    folder = skills::local_folder_name(source);
    target = skills / folder;
    if (db::path_exists(target)) return conflict_response(folder);
    if (auto copied = skills::copy_dir_recursive(source, target); !copied.ok()) {
      remove_made_folder(target);
      return copy_failed_response(copied.error());
    }
  }

  auto manifest = skills::read_skill_manifest(target / "SKILL.md")
                      .value_or(skills::SkillManifest{folder, std::nullopt, std::nullopt});
  db::Skill skill{db::skill_id(folder),  std::move(manifest.name),
                  std::move(manifest.description), source,
                  std::string(skills::kind_name(kind)), std::move(manifest.version),
                  installed_at};
  if (auto stored = db::upsert_skill(**db, skill); !stored.ok()) {
    remove_made_folder(target);
    return http::error_response(500, stored.error());
  }
  return http::json_reply(records::to_json(skill));
}

// 204 whether the skill was there or not; a failure of the database answers 500. The row goes
// first and then the folder, which is only ever a recorded skill's, found through its id.
http::Reply handle_delete_skill(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db.ok()) return http::error_response(500, db.error());
  auto skills = db::select_skills(**db);
  if (!skills.ok()) return http::error_response(500, skills.error());
  bool recorded = false;
  for (const auto& skill : *skills) recorded = recorded || skill.id == id;
  if (auto deleted = db::delete_skill_row(**db, id); !deleted.ok()) return http::error_response(500, deleted.error());

  constexpr std::string_view prefix = "skill_";
  if (recorded && id.compare(0, prefix.size(), prefix) == 0) {
    std::error_code ignored;
    fs::remove_all(db::skills_dir(ws) / id.substr(prefix.size()), ignored);
  }
  return http::empty_reply(204);
}

}  // namespace lumox::routes
