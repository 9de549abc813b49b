/*
 * Queries the workspace database for projects, chats, messages and skills. Each query has a
 * LockedDb form, which runs its SQL through the connection's cached statements via prepare_bound,
 * and a WorkspaceDb form. That form either takes a read connection from db.read() or runs the
 * LockedDb form inside db.write. List queries step through rows and map each into a row struct
 * whose text fields are views into SQLite's memory, valid only until the next step. visitors see
 * those rows in place, while gather copies them into owned types through the owned overloads. Each
 * Statement is released when it goes out of scope, which resets its kept statement.
 */
#include "db/store.hpp"

#include <sqlite3.h>

#include "db/paths.hpp"

namespace lumox::db {

namespace {

// The column order must match the indexes in map_project_row, 0 to 8.
constexpr std::string_view SELECT_PROJECTS =
    "SELECT id, name, slug, description, instructions, knowledge, color, created_at, updated_at\n"
    "FROM projects ORDER BY created_at DESC";
constexpr std::string_view GET_PROJECT =
    "SELECT id, name, slug, description, instructions, knowledge, color, created_at, updated_at\n"
    "FROM projects WHERE id = ?1";

// Binds positional values from ?1 on.
template <class... Values>
Result<void> bind_all(Statement& stmt, const Values&... values) {
  // A default Result<void> is a success. Once a bind fails, later values only advance the index.
  // For example, with (id, name, time), a failure at ?2 skips ?3 and returns the error from ?2.
  Result<void> outcome;
  int index = 0;
  auto bind_one = [&](const auto& value) {
    ++index;
    if (!outcome) return;
    if (auto bound = stmt.bind(index, value); !bound) outcome = std::move(bound).error();
  };
  (bind_one(values), ...);
  (void)bind_one;
  return outcome;
}

// Every statement of the store is kept prepared on its connection after its first use.
template <class... Values>
Result<Statement> prepare_bound(LockedDb& db, std::string_view sql, const Values&... values) {
  // If the same SQL is still in use further up the call stack, cached returns a one-off statement
  // instead of the kept one.
  auto stmt = db.db().cached(sql);
  if (!stmt) return std::move(stmt).error();
  if (auto bound = bind_all(*stmt, values...); !bound) return std::move(bound).error();
  return std::move(*stmt);
}

template <class... Values>
Result<void> execute(LockedDb& db, std::string_view sql, const Values&... values) {
  // Each row is ignored. The Statement is destroyed on return, which resets the kept statement and
  // ends its read.
  auto stmt = prepare_bound(db, sql, values...);
  if (!stmt) return std::move(stmt).error();
  return stmt->run();
}

// Reads every row through `map`; the first row that fails to map fails the whole list.
template <class Row, class Map>
Result<std::vector<Row>> collect(Statement& stmt, Map map) {
  // Used where the row type owns its strings, so nothing refers back into SQLite after the next
  // step.
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).error();
    if (!*more) return rows;
    auto row = map(stmt);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(*row));
  }
}

// Fills `field` from column `column`, remembering the first failure in `failure`.
template <class T>
void read_into(T& field, Result<T> value, std::optional<Error>& failure) {
  // After the first failure, later results are discarded and their fields keep their defaults. The
  // reads themselves still run, because the caller evaluates each argument.
  if (failure) return;
  if (!value) {
    failure = std::move(value).error();
    return;
  }
  field = std::move(*value);
}

// The list rows, read in place.
Result<ProjectRow> map_project_row(const Statement& s) {
  // The text fields are views into SQLite's memory, valid only until the statement steps again or
  // resets. created_at must be present, while updated_at may be NULL.
  ProjectRow p;
  std::optional<Error> failure;
  read_into(p.id, s.text_view(0), failure);
  read_into(p.name, s.text_view(1), failure);
  read_into(p.slug, s.optional_text_view(2), failure);
  read_into(p.description, s.optional_text_view(3), failure);
  read_into(p.instructions, s.optional_text_view(4), failure);
  read_into(p.knowledge, s.optional_text_view(5), failure);
  read_into(p.color, s.optional_text_view(6), failure);
  read_into(p.created_at, s.integer(7), failure);
  read_into(p.updated_at, s.optional_integer(8), failure);
  if (failure) return std::move(*failure);
  return p;
}

Result<ChatSummaryRow> map_chat_row(const Statement& s) {
  // The indexes follow the SELECT in each_chat. project_id may be NULL; every other column is
  // required.
  ChatSummaryRow c;
  std::optional<Error> failure;
  read_into(c.id, s.text_view(0), failure);
  read_into(c.project_id, s.optional_text_view(1), failure);
  read_into(c.title, s.text_view(2), failure);
  read_into(c.model, s.text_view(3), failure);
  read_into(c.created_at, s.integer(4), failure);
  read_into(c.updated_at, s.integer(5), failure);
  if (failure) return std::move(*failure);
  return c;
}

Result<SkillRow> map_skill_row(const Statement& s) {
  // The indexes follow the SELECT in each_skill. description and version may be NULL.
  SkillRow k;
  std::optional<Error> failure;
  read_into(k.id, s.text_view(0), failure);
  read_into(k.name, s.text_view(1), failure);
  read_into(k.description, s.optional_text_view(2), failure);
  read_into(k.source, s.text_view(3), failure);
  read_into(k.source_kind, s.text_view(4), failure);
  read_into(k.version, s.optional_text_view(5), failure);
  read_into(k.installed_at, s.integer(6), failure);
  if (failure) return std::move(*failure);
  return k;
}

// Copies each view into a string so that it outlives the next step. The overloads below pick the
// owned type from the row type.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

Project owned(const ProjectRow& p) {
  return Project{std::string(p.id),  std::string(p.name), owned(p.slug), owned(p.description), owned(p.instructions),
                 owned(p.knowledge), owned(p.color),      p.created_at,  p.updated_at};
}

ChatSummary owned(const ChatSummaryRow& c) {
  return ChatSummary{std::string(c.id),    owned(c.project_id), std::string(c.title),
                     std::string(c.model), c.created_at,        c.updated_at};
}

Skill owned(const SkillRow& k) {
  return Skill{std::string(k.id),          std::string(k.name), owned(k.description), std::string(k.source),
               std::string(k.source_kind), owned(k.version),    k.installed_at};
}

// Steps through every row, handing each to `visit` as `map` reads it; the first row that fails
// to map ends the walk with that error.
template <class Map, class Visit>
Result<void> walk(Statement& stmt, Map map, const Visit& visit) {
  // visit runs before the next step, so the row's views are still valid while it runs.
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    auto row = map(stmt);
    if (!row) return std::move(row).error();
    visit(*row);
  }
}

// A whole list, every row owned; nothing when a row fails.
template <class Row, class Each>
Result<std::vector<Row>> gather(Each each) {
  // each receives a visitor and returns the walk's result. If the walk fails, the rows already
  // copied are discarded.
  std::vector<Row> rows;
  auto walked = each([&](const auto& row) { rows.push_back(owned(row)); });
  if (!walked) return std::move(walked).error();
  return rows;
}

Result<Message> map_message_row(const Statement& s) {
  // Reads owned strings, because collect keeps each row past the next step.
  Message m;
  std::optional<Error> failure;
  read_into(m.role, s.text(0), failure);
  read_into(m.content, s.text(1), failure);
  if (failure) return std::move(*failure);
  return m;
}

template <class... Values>
Result<std::int64_t> count(LockedDb& db, std::string_view sql, const Values&... values) {
  auto stmt = prepare_bound(db, sql, values...);
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

}  // namespace

// Projects.

Result<void> each_project(LockedDb& db, const RowVisitor<ProjectRow>& visit) {
  auto stmt = prepare_bound(db, SELECT_PROJECTS);
  if (!stmt) return std::move(stmt).error();
  return walk(*stmt, map_project_row, visit);
}

Result<std::vector<Project>> select_projects(LockedDb& db) {
  return gather<Project>([&](const RowVisitor<ProjectRow>& visit) { return each_project(db, visit); });
}

// Only the first matching row is read. The view row is copied into an owned Project before the
// Statement is released.
Result<std::optional<Project>> get_project(LockedDb& db, std::string_view id) {
  auto stmt = prepare_bound(db, GET_PROJECT, id);
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Project>();
  auto project = map_project_row(*stmt);
  if (!project) return std::move(project).error();
  return std::optional<Project>(owned(*project));
}

Result<std::int64_t> count_projects(LockedDb& db) { return count(db, "SELECT COUNT(*) FROM projects"); }

Result<std::int64_t> count_projects_with_slug(LockedDb& db, std::string_view slug) {
  return count(db, "SELECT COUNT(*) FROM projects WHERE slug = ?1", slug);
}

Result<std::int64_t> count_other_projects_with_slug(LockedDb& db, std::string_view slug, std::string_view id) {
  return count(db, "SELECT COUNT(*) FROM projects WHERE slug = ?1 AND id <> ?2", slug, id);
}

Result<std::int64_t> count_projects_naming_folder(LockedDb& db, std::string_view folder) {
  // ?1 is used twice. A folder "abc" matches a project whose slug is "abc", or one with no slug
  // whose id is "abc".
  return count(db, "SELECT COUNT(*) FROM projects WHERE slug = ?1 OR (slug IS NULL AND id = ?1)", folder);
}

Result<void> insert_project(LockedDb& db, std::string_view id, std::string_view name, std::string_view slug,
                            std::string_view color, std::int64_t time) {
  // ?5 fills both created_at and updated_at, so a new project starts with them equal.
  return execute(db,
                 "INSERT INTO projects (id, name, slug, color, created_at, updated_at) VALUES "
                 "(?1, ?2, ?3, ?4, ?5, ?5)",
                 id, name, slug, color, time);
}

Result<void> update_project_row(LockedDb& db, std::string_view id, const ProjectFields& fields) {
  // A field bound as NULL leaves its column unchanged through COALESCE, so this statement can
  // never clear a column. updated_at is always set to now.
  return execute(db,
                 "UPDATE projects SET\n"
                 "name = COALESCE(?1, name),\n"
                 "slug = COALESCE(?2, slug),\n"
                 "description = COALESCE(?3, description),\n"
                 "instructions = COALESCE(?4, instructions),\n"
                 "knowledge = COALESCE(?5, knowledge),\n"
                 "color = COALESCE(?6, color),\n"
                 "updated_at = ?7\n"
                 "WHERE id = ?8",
                 fields.name, fields.slug, fields.description, fields.instructions, fields.knowledge, fields.color,
                 now_secs(), id);
}

Result<void> set_project_slug(LockedDb& db, std::string_view id, const std::optional<std::string>& slug) {
  // Unlike update_project_row, an absent slug binds NULL here and clears the column. updated_at is
  // left unchanged.
  return execute(db, "UPDATE projects SET slug = ?1 WHERE id = ?2", slug, id);
}

Result<void> delete_project_row(LockedDb& db, std::string_view id) {
  return execute(db, "DELETE FROM projects WHERE id = ?1", id);
}

// Chats and messages.

Result<void> each_chat(LockedDb& db, const RowVisitor<ChatSummaryRow>& visit) {
  auto stmt = prepare_bound(db,
                            "SELECT id, project_id, title, model, created_at, updated_at\n"
                            "FROM chats ORDER BY updated_at DESC");
  if (!stmt) return std::move(stmt).error();
  return walk(*stmt, map_chat_row, visit);
}

Result<std::vector<ChatSummary>> select_chats(LockedDb& db) {
  return gather<ChatSummary>([&](const RowVisitor<ChatSummaryRow>& visit) { return each_chat(db, visit); });
}

Result<std::optional<Chat>> get_chat_with_messages(LockedDb& db, std::string_view id) {
  // The inner block ends the chat statement before the messages statement is prepared. id is
  // copied from the argument because it is not selected. When no chat row exists, the function
  // returns nullopt without reading any messages.
  Chat chat;
  {
    auto stmt = prepare_bound(db,
                              "SELECT project_id, title, model, created_at, updated_at\n"
                              "FROM chats WHERE id = ?1",
                              id);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<Chat>();
    std::optional<Error> failure;
    chat.id = std::string(id);
    read_into(chat.project_id, stmt->optional_text(0), failure);
    read_into(chat.title, stmt->text(1), failure);
    read_into(chat.model, stmt->text(2), failure);
    read_into(chat.created_at, stmt->integer(3), failure);
    read_into(chat.updated_at, stmt->integer(4), failure);
    if (failure) return std::move(*failure);
  }
  // Ordering by id ASC returns the messages in the order they were inserted.
  auto stmt = prepare_bound(db, "SELECT role, content FROM messages WHERE chat_id = ?1 ORDER BY id ASC", id);
  if (!stmt) return std::move(stmt).error();
  auto messages = collect<Message>(*stmt, map_message_row);
  if (!messages) return std::move(messages).error();
  chat.messages = std::move(*messages);
  return std::optional<Chat>(std::move(chat));
}

Result<void> insert_chat(LockedDb& db, std::string_view id, const std::optional<std::string>& project_id,
                         std::string_view model, std::int64_t time) {
  // Each new chat starts with NEW_CHAT_TITLE, and ?5 fills both timestamps.
  return execute(db,
                 "INSERT INTO chats (id, project_id, title, model, created_at, updated_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                 id, project_id, NEW_CHAT_TITLE, model, time);
}

Result<void> set_chat_model(LockedDb& db, std::string_view id, std::string_view model) {
  // Setting updated_at also moves the chat within each_chat's ordering, which sorts by updated_at
  // DESC.
  return execute(db, "UPDATE chats SET model = ?1, updated_at = ?2 WHERE id = ?3", model, now_secs(), id);
}

Result<void> set_chat_title(LockedDb& db, std::string_view id, std::string_view title) {
  return execute(db, "UPDATE chats SET title = ?1, updated_at = ?2 WHERE id = ?3", title, now_secs(), id);
}

Result<void> append_message(LockedDb& db, std::string_view chat_id, std::string_view role, std::string_view content) {
  // One time value stamps both the message and the chat's updated_at. If the insert fails, the
  // chat row is not touched.
  const std::int64_t time = now_secs();
  if (auto inserted = execute(db,
                              "INSERT INTO messages (chat_id, role, content, created_at) VALUES "
                              "(?1, ?2, ?3, ?4)",
                              chat_id, role, content, time);
      !inserted)
    return inserted;
  return execute(db, "UPDATE chats SET updated_at = ?1 WHERE id = ?2", time, chat_id);
}

Result<void> delete_chat_row(LockedDb& db, std::string_view id) {
  return execute(db, "DELETE FROM chats WHERE id = ?1", id);
}

// Skills.

Result<void> each_skill(LockedDb& db, const RowVisitor<SkillRow>& visit) {
  auto stmt = prepare_bound(db,
                            "SELECT id, name, description, source, source_kind, version, "
                            "installed_at\nFROM skills ORDER BY installed_at DESC");
  if (!stmt) return std::move(stmt).error();
  return walk(*stmt, map_skill_row, visit);
}

Result<std::vector<Skill>> select_skills(LockedDb& db) {
  return gather<Skill>([&](const RowVisitor<SkillRow>& visit) { return each_skill(db, visit); });
}

Result<bool> skill_recorded(LockedDb& db, std::string_view id) {
  // Counts rows with the given id, so any nonzero count means the skill is recorded.
  auto rows = count(db, "SELECT COUNT(*) FROM skills WHERE id = ?1", id);
  if (!rows) return std::move(rows).error();
  return *rows != 0;
}

Result<void> upsert_skill(LockedDb& db, const Skill& skill) {
  // On a conflicting id, every other column is replaced by the new values.
  return execute(db,
                 "INSERT INTO skills (id, name, description, source, source_kind, version, installed_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                 "ON CONFLICT(id) DO UPDATE SET name=excluded.name, description=excluded.description,\n"
                 "source=excluded.source, source_kind=excluded.source_kind,\n"
                 "version=excluded.version, installed_at=excluded.installed_at",
                 skill.id, skill.name, skill.description, skill.source, skill.source_kind, skill.version,
                 skill.installed_at);
}

Result<void> delete_skill_row(LockedDb& db, std::string_view id) {
  return execute(db, "DELETE FROM skills WHERE id = ?1", id);
}

// The single-operation forms: each holds the workspace mutex for exactly its own statements, or,
// when it only reads, one of the workspace's read-only connections.

Result<std::vector<Project>> select_projects(WorkspaceDb& db) {
  // The read connection is held until held goes out of scope, after the query and its copying have
  // finished.
  auto held = db.read();
  return select_projects(held);
}
Result<void> each_project(WorkspaceDb& db, const RowVisitor<ProjectRow>& visit) {
  auto held = db.read();
  return each_project(held, visit);
}
Result<std::optional<Project>> get_project(WorkspaceDb& db, std::string_view id) {
  auto held = db.read();
  return get_project(held, id);
}
Result<std::int64_t> count_projects(WorkspaceDb& db) {
  auto held = db.read();
  return count_projects(held);
}
Result<std::int64_t> count_projects_with_slug(WorkspaceDb& db, std::string_view slug) {
  auto held = db.read();
  return count_projects_with_slug(held, slug);
}
Result<std::int64_t> count_other_projects_with_slug(WorkspaceDb& db, std::string_view slug, std::string_view id) {
  auto held = db.read();
  return count_other_projects_with_slug(held, slug, id);
}
Result<std::int64_t> count_projects_naming_folder(WorkspaceDb& db, std::string_view folder) {
  auto held = db.read();
  return count_projects_naming_folder(held, folder);
}
Result<void> insert_project(WorkspaceDb& db, std::string_view id, std::string_view name, std::string_view slug,
                            std::string_view color, std::int64_t time) {
  // The writing forms return whatever the LockedDb form returns inside db.write.
  return db.write([&](LockedDb& held) { return insert_project(held, id, name, slug, color, time); });
}
Result<void> update_project_row(WorkspaceDb& db, std::string_view id, const ProjectFields& fields) {
  return db.write([&](LockedDb& held) { return update_project_row(held, id, fields); });
}
Result<void> delete_project_row(WorkspaceDb& db, std::string_view id) {
  return db.write([&](LockedDb& held) { return delete_project_row(held, id); });
}
Result<std::vector<ChatSummary>> select_chats(WorkspaceDb& db) {
  auto held = db.read();
  return select_chats(held);
}
Result<void> each_chat(WorkspaceDb& db, const RowVisitor<ChatSummaryRow>& visit) {
  auto held = db.read();
  return each_chat(held, visit);
}
Result<std::optional<Chat>> get_chat_with_messages(WorkspaceDb& db, std::string_view id) {
  auto held = db.read();
  // The chat and its messages come from one snapshot, as they would under the writer's lock.
  if (auto begun = execute(held, "BEGIN"); !begun) return std::move(begun).error();
  auto chat = get_chat_with_messages(held, id);
  // A failed COMMIT is followed by a ROLLBACK so the connection does not stay in a transaction.
  // Neither error changes the result returned.
  if (!execute(held, "COMMIT")) (void)execute(held, "ROLLBACK");
  // A long chat read many pages: the reader lets its cache of them go, as a long list's does.
  if (chat && *chat) {
    std::size_t bytes = 0;
    for (const auto& m : (*chat)->messages) bytes += m.content.size();
    // The memory is released only when the message contents total at least kLargeText bytes.
    if (bytes >= WorkspaceDb::kLargeText) sqlite3_db_release_memory(held.db().handle());
  }
  return chat;
}
Result<void> insert_chat(WorkspaceDb& db, std::string_view id, const std::optional<std::string>& project_id,
                         std::string_view model, std::int64_t time) {
  return db.write([&](LockedDb& held) { return insert_chat(held, id, project_id, model, time); });
}
Result<void> set_chat_model(WorkspaceDb& db, std::string_view id, std::string_view model) {
  return db.write([&](LockedDb& held) { return set_chat_model(held, id, model); });
}
Result<void> set_chat_title(WorkspaceDb& db, std::string_view id, std::string_view title) {
  return db.write([&](LockedDb& held) { return set_chat_title(held, id, title); });
}
Result<void> append_message(WorkspaceDb& db, std::string_view chat_id, std::string_view role,
                            std::string_view content) {
  return db.write([&](LockedDb& held) { return append_message(held, chat_id, role, content); });
}
Result<void> delete_chat_row(WorkspaceDb& db, std::string_view id) {
  return db.write([&](LockedDb& held) { return delete_chat_row(held, id); });
}
Result<std::vector<Skill>> select_skills(WorkspaceDb& db) {
  auto held = db.read();
  return select_skills(held);
}
Result<void> each_skill(WorkspaceDb& db, const RowVisitor<SkillRow>& visit) {
  auto held = db.read();
  return each_skill(held, visit);
}
Result<void> upsert_skill(WorkspaceDb& db, const Skill& skill) {
  return db.write([&](LockedDb& held) { return upsert_skill(held, skill); });
}
Result<void> delete_skill_row(WorkspaceDb& db, std::string_view id) {
  return db.write([&](LockedDb& held) { return delete_skill_row(held, id); });
}

}  // namespace lumox::db
