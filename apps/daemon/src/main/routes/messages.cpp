// The two message routes: both store the user message and title a new chat; the stream route
// then hands the conversation to a chat task and answers with its event stream, the other asks
// the local model server for a whole reply and answers with the updated chat.
#include "main/routes/messages.hpp"

#include <cstdlib>
#include <variant>

#include "db/store.hpp"
#include "main/chat/event_channel.hpp"
#include "main/chat/ollama_records.hpp"
#include "main/chat/providers.hpp"
#include "main/chat/stream_task.hpp"
#include "main/chat/system_prompt.hpp"
#include "main/keys/keys.hpp"
#include "main/net/http_client.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"
#include "main/routes/chats.hpp"

namespace lumox::routes {

namespace {

// The text the HTTP client gives a reply body that is not the expected record.
constexpr std::string_view kDecodeError = "error decoding response body";

struct Prologue {
  std::shared_ptr<db::WorkspaceDb> db;
  db::Chat chat;  // as loaded, before the new message
  std::vector<chat::Message> history;
};

// Opens the workspace, loads the chat, stores the user message, titles a first message and builds
// the history; a failure is the reply to send.
std::variant<Prologue, http::Reply> prologue(const AppState& state, const std::string& ws, const std::string& id,
                                             const std::string& content) {
  auto db = db::open_workspace_db(*state.cache, ws);
  if (!db) return http::error_response(500, db.error());
  auto loaded = db::get_chat_with_messages(**db, id);
  if (!loaded) return http::error_response(500, loaded.error());
  if (!loaded->has_value()) return http::text_reply(404, "chat not found");
  // The message and a first message's title are written in one transaction, shared with the
  // writes of other requests of the moment; the reply waits for its commit.
  const bool first = (*loaded)->messages.empty();
  auto stored = (*db)->grouped_write([&](db::LockedDb& held) -> Result<void> {
    if (auto appended = db::append_message(held, id, "user", content); !appended) return appended;
    // A title that cannot be written leaves the old one; the message itself is stored.
    if (first) (void)db::set_chat_title(held, id, chat::first_message_title(content));
    return {};
  });
  if (!stored) return http::error_response(500, stored.error());

  Prologue p{std::move(*db), std::move(**loaded), {}};
  // The history takes the loaded texts over rather than copying them: a long chat is held once
  // while its request is built, not twice. Nothing after this reads the loaded messages.
  p.history.reserve(p.chat.messages.size() + 1);
  for (auto& m : p.chat.messages) p.history.push_back({std::move(m.role), std::move(m.content)});
  p.chat.messages.clear();
  p.chat.messages.shrink_to_fit();
  p.history.push_back({"user", content});
  return p;
}

http::KeepAlive keep_alive() {
  http::KeepAlive ka;
#ifdef LUMOX_TEST_SEAMS
  if (const char* v = std::getenv("LUMOX_TEST_KEEPALIVE_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) ka.interval = std::chrono::milliseconds(ms);
  }
#endif
  return ka;
}

}  // namespace

http::Reply handle_stream_message(const AppState& state, const std::string& ws, const std::string& id,
                                  const records::SendMessage& body) {
  auto p = prologue(state, ws, id, body.content);
  if (auto* reply = std::get_if<http::Reply>(&p)) return std::move(*reply);
  auto& ok = std::get<Prologue>(p);

  auto channel = chat::EventChannel::make();
  chat::ChatTaskInputs in;
  in.model = ok.chat.model;
  in.workspace = ws;
  in.history = std::move(ok.history);
  in.chat_id = id;
  in.system_prompt = chat::build_system_prompt(ws, ok.chat, *ok.db);
  in.http = state.http;
  in.events = chat::EventSender(channel);
  in.store = [db = ok.db](const std::string& chat_id, const std::string& content) {
    return db->grouped_write(
        [&](db::LockedDb& held) { return db::append_message(held, chat_id, "assistant", content); });
  };
  in.resolve_key = [](const std::string& workspace, std::string_view provider) {
    return keys::resolve_api_key(workspace, provider);
  };
  in.endpoints = chat::Endpoints::from_environment();
  in.run_blocking = state.run_blocking;
  chat::chat_stream_task(std::move(in));
  return http::event_stream_reply(std::move(channel), keep_alive());
}

http::Reply handle_send_message(const AppState& state, const std::string& ws, const std::string& id,
                                const records::SendMessage& body) {
  auto p = prologue(state, ws, id, body.content);
  if (auto* reply = std::get_if<http::Reply>(&p)) return std::move(*reply);
  auto& ok = std::get<Prologue>(p);

  auto request = chat::ollama_chat_request(chat::Endpoints::from_environment(),
                                           chat::ollama_body(ok.chat.model, ok.history, nullptr, /*stream=*/false));
  auto reply = state.http->fetch_blocking(std::move(request));
  if (!reply) return http::error_response(502, reply.error());
  auto read = records::read_json<chat::Resp>(reply->body, records::Trailing::whitespace_only);
  auto* resp = std::get_if<chat::Resp>(&read);
  if (!resp) return http::text_reply(502, std::string(kDecodeError));

  auto stored = ok.db->grouped_write(
      [&](db::LockedDb& held) { return db::append_message(held, id, "assistant", resp->message.content); });
  if (!stored) return http::error_response(500, stored.error());
  auto reread = db::get_chat_with_messages(*ok.db, id);
  if (!reread) return http::error_response(500, reread.error());
  if (!reread->has_value()) return http::text_reply(404, "chat vanished");
  return chat_reply(std::move(**reread));
}

}  // namespace lumox::routes
