// Chat routes: list, create, read, change, delete.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::db {
struct Chat;
}  // namespace lumox::db

namespace lumox::records {
struct NewChat;
struct ChatPatch;
}  // namespace lumox::records

namespace lumox::routes {

// 200 with the chat as JSON; a long one gives back the memory that reading it took.
http::Reply chat_reply(db::Chat chat);

http::Reply handle_list_chats(const AppState& state, const std::string& ws);
http::Reply handle_create_chat(const AppState& state, const std::string& ws, records::NewChat body);
http::Reply handle_get_chat(const AppState& state, const std::string& ws, const std::string& id);
http::Reply handle_update_chat(const AppState& state, const std::string& ws, const std::string& id,
                               records::ChatPatch body);
http::Reply handle_delete_chat(const AppState& state, const std::string& ws, const std::string& id);

}  // namespace lumox::routes
