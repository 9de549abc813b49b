// Every SQL statement the daemon runs against a workspace database (schema aside). Statements
// are kept prepared on their connection; every operation fails with SQLite's message. The
// `WorkspaceDb&` forms that write hold the workspace mutex for the one operation, those that only
// read take one of the workspace's read-only connections; the `LockedDb&` forms run under a hold
// the caller already has.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_cache.hpp"
#include "db/models.hpp"
#include "lumox/result.hpp"

namespace lumox::db {

// The list operations also come row by row: the visitor sees each row in the list's order while
// the statement stands on it (the row's texts live only that long). The first row that cannot be
// read ends the walk with its error, after the rows before it were visited.
template <class Row>
using RowVisitor = std::function<void(const Row&)>;

// Projects.
Result<std::vector<Project>> select_projects(LockedDb& db);
Result<std::vector<Project>> select_projects(WorkspaceDb& db);
Result<void> each_project(LockedDb& db, const RowVisitor<ProjectRow>& visit);
Result<void> each_project(WorkspaceDb& db, const RowVisitor<ProjectRow>& visit);
Result<std::optional<Project>> get_project(LockedDb& db, std::string_view id);
Result<std::optional<Project>> get_project(WorkspaceDb& db, std::string_view id);
Result<std::int64_t> count_projects(LockedDb& db);
Result<std::int64_t> count_projects(WorkspaceDb& db);
Result<std::int64_t> count_projects_with_slug(LockedDb& db, std::string_view slug);
Result<std::int64_t> count_projects_with_slug(WorkspaceDb& db, std::string_view slug);
// Rows other than `id` whose slug is exactly `slug`: a renamed project's new slug must not be
// taken by another project.
Result<std::int64_t> count_other_projects_with_slug(LockedDb& db, std::string_view slug, std::string_view id);
Result<std::int64_t> count_other_projects_with_slug(WorkspaceDb& db, std::string_view slug, std::string_view id);
// Rows whose folder is `folder`: their slug, or their id when the slug is NULL.
Result<std::int64_t> count_projects_naming_folder(LockedDb& db, std::string_view folder);
Result<std::int64_t> count_projects_naming_folder(WorkspaceDb& db, std::string_view folder);
// `created_at` and `updated_at` both get `time`; description, instructions, knowledge NULL.
Result<void> insert_project(LockedDb& db, std::string_view id, std::string_view name, std::string_view slug,
                            std::string_view color, std::int64_t time);
Result<void> insert_project(WorkspaceDb& db, std::string_view id, std::string_view name, std::string_view slug,
                            std::string_view color, std::int64_t time);
// Sets every given field, keeps every absent one, and always moves `updated_at` to now.
Result<void> update_project_row(LockedDb& db, std::string_view id, const ProjectFields& fields);
Result<void> update_project_row(WorkspaceDb& db, std::string_view id, const ProjectFields& fields);
// Puts a slug back as it was, NULL included, without moving `updated_at`: undoes a rename whose
// folder could not follow.
Result<void> set_project_slug(LockedDb& db, std::string_view id, const std::optional<std::string>& slug);
// The project's chats stay, with `project_id` set to NULL by the schema.
Result<void> delete_project_row(LockedDb& db, std::string_view id);
Result<void> delete_project_row(WorkspaceDb& db, std::string_view id);

// Chats and messages.
Result<std::vector<ChatSummary>> select_chats(LockedDb& db);
Result<std::vector<ChatSummary>> select_chats(WorkspaceDb& db);
Result<void> each_chat(LockedDb& db, const RowVisitor<ChatSummaryRow>& visit);
Result<void> each_chat(WorkspaceDb& db, const RowVisitor<ChatSummaryRow>& visit);
Result<std::optional<Chat>> get_chat_with_messages(LockedDb& db, std::string_view id);
Result<std::optional<Chat>> get_chat_with_messages(WorkspaceDb& db, std::string_view id);
// Title "New Chat"; `created_at` and `updated_at` both get `time`.
Result<void> insert_chat(LockedDb& db, std::string_view id, const std::optional<std::string>& project_id,
                         std::string_view model, std::int64_t time);
Result<void> insert_chat(WorkspaceDb& db, std::string_view id, const std::optional<std::string>& project_id,
                         std::string_view model, std::int64_t time);
Result<void> set_chat_model(LockedDb& db, std::string_view id, std::string_view model);
Result<void> set_chat_model(WorkspaceDb& db, std::string_view id, std::string_view model);
Result<void> set_chat_title(LockedDb& db, std::string_view id, std::string_view title);
Result<void> set_chat_title(WorkspaceDb& db, std::string_view id, std::string_view title);
// Stores the message, then moves the chat's `updated_at` to the message's time.
Result<void> append_message(LockedDb& db, std::string_view chat_id, std::string_view role, std::string_view content);
Result<void> append_message(WorkspaceDb& db, std::string_view chat_id, std::string_view role, std::string_view content);
// The chat's messages go with it (cascade).
Result<void> delete_chat_row(LockedDb& db, std::string_view id);
Result<void> delete_chat_row(WorkspaceDb& db, std::string_view id);

// Skills.
Result<std::vector<Skill>> select_skills(LockedDb& db);
Result<std::vector<Skill>> select_skills(WorkspaceDb& db);
Result<void> each_skill(LockedDb& db, const RowVisitor<SkillRow>& visit);
Result<void> each_skill(WorkspaceDb& db, const RowVisitor<SkillRow>& visit);
Result<bool> skill_recorded(LockedDb& db, std::string_view id);
// Inserts, or replaces every other column of the row with the same id.
Result<void> upsert_skill(LockedDb& db, const Skill& skill);
Result<void> upsert_skill(WorkspaceDb& db, const Skill& skill);
Result<void> delete_skill_row(LockedDb& db, std::string_view id);
Result<void> delete_skill_row(WorkspaceDb& db, std::string_view id);

inline constexpr std::string_view NEW_CHAT_TITLE = "New Chat";

// The folder a project's files live in: its slug, or its id when it has none.
inline std::string project_folder_name(const Project& project) { return project.slug.value_or(project.id); }

}  // namespace lumox::db
