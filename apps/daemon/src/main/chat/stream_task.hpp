// The task that answers one chat message through its provider: every reply delta goes out as a
// `token` event as it arrives; at the end the whole reply is stored and `done` sent, or one
// `error` is sent and nothing is stored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"
#include "main/chat/event_channel.hpp"
#include "main/chat/providers.hpp"
#include "main/net/http_client.hpp"

namespace lumox::chat {

// Stores the finished reply as the chat's "assistant" message (a blocking database call).
using ReplyStore = std::function<Result<void>(const std::string& chat_id, const std::string& content)>;
// The API key of a cloud provider for a workspace, read afresh on every call.
using KeyResolver = std::function<std::optional<std::string>(const std::string& workspace, std::string_view provider)>;
// Hands blocking work to a pool of threads that exist already; throws when it cannot take it.
using BlockingRunner = std::function<void(std::function<void()>)>;

struct ChatTaskInputs {
  std::string model;
  std::string workspace;
  std::vector<Message> history;  // the stored messages, the new user message last
  std::string chat_id;
  std::string system_prompt;
  std::shared_ptr<net::HttpClient> http;
  EventSender events;
  ReplyStore store;
  KeyResolver resolve_key;
  Endpoints endpoints;
  // Where the finished reply is stored; when empty, on the thread that read the reply's end.
  BlockingRunner run_blocking;
};

// Starts the task and returns at once; nobody waits for it or stops it. The key lookup and the
// request are made on the calling thread, the reading on the HTTP client's thread, and the final
// store through `run_blocking`, so that no transfer waits for the database. When the runner
// refuses the work, the stream ends with an `error` event and nothing is stored.
void chat_stream_task(ChatTaskInputs inputs);

}  // namespace lumox::chat
