#include "main/routes/chats.hpp"

#include <nlohmann/json.hpp>

#include "db/connection_cache.hpp"
#include "db/paths.hpp"
#include "db/store.hpp"
#include "lumox/heap.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"
#include "main/routes/lists.hpp"

namespace lumox::routes {

http::Reply chat_reply(db::Chat chat) {
  auto text = records::write_json(chat);
  const bool large = text && text->size() >= db::WorkspaceDb::kLargeText;
  // A long chat's messages are many small blocks in the heap of the thread that read them; once
  // they are freed, that memory goes back to the system, instead of staying resident until the
  // heap happens to shrink. A moment later and off this thread: trimming after every read would
  // make concurrent reads of the chat wait for each other's trims (a third of their rate).
  chat = db::Chat{};
  if (large) lumox::release_free_heap_soon();
  return http::json_text_reply(std::move(text));
}

http::Reply handle_list_chats(const AppState& state, const std::string& ws) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  // Kept while nothing changes the workspace: most reads of a list find it already written.
  return http::json_text_reply((*db)->rendered(kChatList, [](db::LockedDb& reader, std::size_t hint) {
    return records::write_rows<db::ChatSummaryRow>(
        [&](const db::RowVisitor<db::ChatSummaryRow>& visit) { return db::each_chat(reader, visit); },
        records::write_chat_summary<db::ChatSummaryRow>, hint);
  }));
}

http::Reply handle_create_chat(const AppState& state, const std::string& ws, records::NewChat body) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  const std::int64_t created_at = db::now_secs();
  const std::string id = db::chat_id(created_at, db::nanos_hex());
  if (auto inserted = db::insert_chat(**db, id, body.project_id, body.model, created_at); !inserted)
    return http::error_response(500, inserted.error());
  // The reply is built from the values just stored; the row is not read back.
  db::Chat chat{
      id, std::move(body.project_id), std::string(db::NEW_CHAT_TITLE), std::move(body.model), created_at, created_at,
      {}};
  return http::json_text_reply(records::write_json(chat));
}

http::Reply handle_get_chat(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  auto chat = db::get_chat_with_messages(**db, id);
  if (!chat) return http::error_response(500, chat.error());
  if (!*chat) return http::text_reply(404, "chat not found");
  return chat_reply(std::move(**chat));
}

http::Reply handle_update_chat(const AppState& state, const std::string& ws, const std::string& id,
                               records::ChatPatch body) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  // Model first, then title, each its own statement: a failed title leaves the model changed.
  if (body.model) {
    if (auto set = db::set_chat_model(**db, id, *body.model); !set) return http::error_response(500, set.error());
  }
  if (body.title) {
    if (auto set = db::set_chat_title(**db, id, *body.title); !set) return http::error_response(500, set.error());
  }
  auto chat = db::get_chat_with_messages(**db, id);
  if (!chat) return http::error_response(500, chat.error());
  if (!*chat) return http::text_reply(404, "chat not found");
  return chat_reply(std::move(**chat));
}

http::Reply handle_delete_chat(const AppState& state, const std::string& ws, const std::string& id) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  // The chat's messages go with it through the schema's cascade.
  if (auto deleted = db::delete_chat_row(**db, id); !deleted) return http::error_response(500, deleted.error());
  return http::empty_reply(204);
}

}  // namespace lumox::routes
