// A long stored chat and a loopback stand-in for the daemon that serves it alone, for the window's
// tests and benchmarks that open a chat of many messages.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "support/fake_http_server.hpp"

namespace lumox::test {

// A stored chat "c_long" of `count` messages in the daemon's wire format, the replies in Markdown,
// the last one ending with "last line of <count - 1>".
inline nlohmann::json long_chat(int count) {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      messages.push_back({{"role", "user"}, {"content", "question " + n}});
      continue;
    }
    std::string reply = "Answer " + n;
    reply += " with *some* words.\n\n- one\n- two `code`\n\n```sh\necho ";
    reply += n;
    reply += "\n```\n\nlast line of ";
    reply += n;
    messages.push_back({{"role", "assistant"}, {"content", std::move(reply)}});
  }
  return {{"id", "c_long"},
          {"title", "Long chat"},
          {"model", "llama3.1:latest"},
          {"created_at", 1},
          {"messages", messages}};
}

// What the daemon answers to the window's calls in workspace "org_test" when its one chat is `chat`
// (the JSON text of a stored chat "c_long"): no models, skills or projects, and no keys.
inline FakeReply stored_chat_daemon_reply(const RecordedRequest& r, const std::string& chat) {
  const auto body = [](std::string text) { return FakeReply::with_body(200, "application/json", {std::move(text)}); };
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/version") return body(R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
  if (path == "/workspaces/org_test/chats")
    return body(R"([{"id":"c_long","title":"Long chat","model":"llama3.1:latest","created_at":1}])");
  if (path == "/workspaces/org_test/chats/c_long") return body(chat);
  if (path == "/models" || path == "/workspaces/org_test/skills" || path == "/workspaces/org_test/projects")
    return body("[]");
  if (path == "/workspaces/org_test/secrets")
    return body(
        R"({"anthropic":{"set":false,"hint":null,"from_env":false},)"
        R"("openai":{"set":false,"hint":null,"from_env":false},"gemini":{"set":false,"hint":null,"from_env":false}})");
  return FakeReply::with_body(404, "text/plain", {"not found"});
}

}  // namespace lumox::test
