// Message routes: the non-streaming reply and the reply stream of a chat.
#pragma once

#include <string>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::records {
struct SendMessage;
}  // namespace lumox::records

namespace lumox::routes {

http::Reply handle_send_message(const AppState& state, const std::string& ws, const std::string& id,
                                const records::SendMessage& body);
// Answers with an event stream (http::event_stream_reply) once the user message is stored.
http::Reply handle_stream_message(const AppState& state, const std::string& ws, const std::string& id,
                                  const records::SendMessage& body);

}  // namespace lumox::routes
