/*
 * Exercises the chat message routes against a fake local model server: the streaming route, which
 * answers with server-sent events, and the plain route, which answers with the updated chat as
 * JSON. Each test scripts the fake's reply, creates a chat through the fixture and posts a
 * message. It then checks the response, the rows read back with stored_chat and the requests the
 * fake recorded. The title and system prompt tests pin down exact bytes, so any change to that
 * wording must be mirrored here. Environment seams set in a test move the local server address or
 * shorten the keep-alive interval.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_route_fixture.hpp"
#include "db/paths.hpp"
#include "main/chat/system_prompt.hpp"
#include "support/ports.hpp"

namespace lumox::routes {
namespace {

using test::FakeReply;

// Wraps the text as the route's request body, a JSON object with one "content" field, so quotes
// and control characters in it are escaped by the JSON library.
std::string body_of(const std::string& content) { return nlohmann::json{{"content", content}}.dump(); }

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class MessageRoutes : public testing::ChatRouteTest {
 protected:
  // Scripts the fake so the next request to the chat path is answered by a newline-delimited JSON
  // stream that yields these tokens in order.
  void reply_ollama(const std::vector<std::string>& tokens) {
    fake->script(test::kOllamaChatPath, test::ndjson_reply(test::pieces(test::ollama_stream(tokens))));
  }

  // Sends a first message on the stream route and reads the stream to its end.
  std::string stream(const std::string& content, const std::string& chat = "c_1") {
    auto r = call("POST", "/workspaces/w/chats/" + chat + "/stream", body_of(content));
    return read_stream(r);
  }

  // The system prompt of the last request the fake local server received.
  std::string last_prompt() {
    auto reqs = fake->requests_to(test::kOllamaChatPath);
    // A missing request records a failure but returns an empty prompt instead of indexing an empty
    // list.
    EXPECT_FALSE(reqs.empty());
    if (reqs.empty()) return "";
    auto body = nlohmann::json::parse(reqs.back().body);
    // The system prompt must be the first message, with the stored turns after it.
    EXPECT_EQ(body["messages"][0]["role"], "system");
    return body["messages"][0]["content"];
  }
};

// Titles keep up to 48 scalar values and end with an ellipsis only when something was cut. The
// emoji rows show that a multibyte character counts once, so 60 of them give 48 plus the ellipsis
// and no cut falls inside a character. The last row shows that leading white space is kept.
TEST(FirstMessageTitle, CountsUnicodeScalarValues) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string content;
    std::string title;
  };
  const Case cases[] = {
      {repeat("a", 48), repeat("a", 48)},
      {repeat("a", 49), repeat("a", 48) + "\u2026"},
      {repeat(emoji, 60), repeat(emoji, 48) + "\u2026"},
      {repeat(emoji, 48), repeat(emoji, 48)},
      {"", ""},
      {"\n  lead", "\n  lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::first_message_title(c.content), c.title) << c.content;
}

TEST_F(MessageRoutes, AFirstMessageTitlesTheChatAndASecondLeavesTheTitle) {
  reply_ollama({"ok"});
  make_chat("llama3");
  // Each "é" takes two bytes, so 49 of them are 98 bytes, yet the title still keeps 48 characters
  // plus the ellipsis.
  stream(repeat("é", 49));
  EXPECT_EQ(stored_chat().title, repeat("é", 48) + "\u2026");
  stream("second message");
  auto chat = stored_chat();
  EXPECT_EQ(chat.title, repeat("é", 48) + "\u2026");
  // There are two turns per exchange: the first user message, its reply, the second user message
  // at index 2, and its reply.
  ASSERT_EQ(chat.messages.size(), 4u);
  EXPECT_EQ(chat.messages[2].content, "second message");

  make_chat("llama3", std::nullopt, "c_2");
  // An empty first message leaves the title empty.
  stream("", "c_2");
  EXPECT_EQ(stored_chat("c_2").title, "");
}

TEST_F(MessageRoutes, StreamOfALocalChatCarriesTokensThenDoneAndStoresBothTurns) {
  reply_ollama({"Hi", " there\nfriend"});
  make_chat("llama3");
  // Passing an origin checks that the stream echoes it back in the allow-origin header.
  auto r = call("POST", "/workspaces/w/chats/c_1/stream", body_of("hello"), "lumox-app://localhost");
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  ASSERT_NE(r.header("cache-control"), nullptr);
  EXPECT_EQ(*r.header("cache-control"), "no-cache");
  ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*r.header("access-control-allow-origin"), "lumox-app://localhost");
  ASSERT_TRUE(r.keep_alive.has_value());
  // By default the keep-alive interval is 15 seconds.
  EXPECT_EQ(r.keep_alive->interval, std::chrono::seconds(15));

  // A token holding a newline is framed as one event with one data line per piece, and done
  // carries a single empty data line.
  EXPECT_EQ(read_stream(r),
            "event: token\ndata: Hi\n\n"
            "event: token\ndata:  there\ndata: friend\n\n"
            "event: done\ndata: \n\n");
  auto chat = stored_chat();
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.messages[0], (db::Message{"user", "hello"}));
  // The stored reply is the tokens joined in order, newline included.
  EXPECT_EQ(chat.messages[1], (db::Message{"assistant", "Hi there\nfriend"}));
  EXPECT_EQ(chat.title, "hello");

  // The whole history goes to the provider, the stored turns first.
  reply_ollama({"again"});
  stream("more");
  auto body = nlohmann::json::parse(fake->requests_to(test::kOllamaChatPath).back().body);
  EXPECT_EQ(body["model"], "llama3");
  // There are four messages: the system prompt at index 0, the stored user and assistant turns,
  // then the new message.
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][2]["content"], "Hi there\nfriend");
  EXPECT_EQ(body["messages"][3]["content"], "more");
}

TEST_F(MessageRoutes, AClientThatGoesAwayNeverStopsTheReplyFromBeingStored) {
  // Only the third scripted line is tied to this gate, so the first two tokens reach the client
  // while the last is held until the client is gone.
  auto gone = std::make_shared<test::Gate>();
  std::string body = test::ollama_stream({"one ", "two ", "three"});
  FakeReply r = test::ndjson_reply({});
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // Slices the fake stream into its three newline-terminated lines, one step per token.
    size_t nl = body.find('\n', start);
    r.body.push_back(test::FakeStep{body.substr(start, nl + 1 - start), i == 2 ? gone : nullptr, nullptr, {}});
    start = nl + 1;
  }
  r.hang = true;
  fake->script(test::kOllamaChatPath, r);
  make_chat("llama3");

  auto reply = call("POST", "/workspaces/w/chats/c_1/stream", body_of("hi"));
  for (const char* want : {"event: token\ndata: one \n\n", "event: token\ndata: two \n\n"}) {
    std::promise<std::optional<std::string>> piece;
    // next hands one piece to the callback, and the promise lets the test block until it arrives.
    reply.stream->next([&](std::optional<std::string> s) { piece.set_value(std::move(s)); });
    EXPECT_EQ(piece.get_future().get(), want);
  }
  // Cancelling drops the client before the third token is released.
  reply.stream->cancel();
  gone->open();
  // The task stores after it finds nobody listening; wait for the row to appear.
  for (;;) {
    auto chat = stored_chat();
    if (chat.messages.size() == 2) {
      // The stored reply holds all three tokens, including the one produced after the client left.
      EXPECT_EQ(chat.messages[1], (db::Message{"assistant", "one two three"}));
      break;
    }
    // Polls every 5 ms because a background task writes the row after the client has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(MessageRoutes, AClaudeChatWithoutAKeyGetsExactlyOneErrorAndNoReply) {
  make_chat("claude-x");
  // The stream carries exactly one error event and no done event.
  EXPECT_EQ(stream("hi"), "event: error\ndata: No Anthropic API key. Add one in Settings.\n\n");
  auto chat = stored_chat();
  // The user turn is stored even though no reply is, and the fake server is never asked.
  ASSERT_EQ(chat.messages.size(), 1u);
  EXPECT_EQ(chat.messages[0].role, "user");
  EXPECT_EQ(fake->server().request_count(), 0u);
}

TEST_F(MessageRoutes, TheKeepAliveIntervalComesFromTheTestSeam) {
  ::setenv("LUMOX_TEST_KEEPALIVE_MS", "40", 1);
  reply_ollama({});
  make_chat("llama3");
  auto r = call("POST", "/workspaces/w/chats/c_1/stream", body_of("x"));
  ASSERT_TRUE(r.keep_alive.has_value());
  // The seam value is read as milliseconds: "40" gives 40 ms instead of the 15-second default.
  EXPECT_EQ(r.keep_alive->interval, std::chrono::milliseconds(40));
  // The keep-alive frame is an event-stream comment line, which clients ignore.
  EXPECT_EQ(r.keep_alive->frame, ":\n\n");
  // Drains the stream so the reply finishes before the test ends.
  read_stream(r);
}

TEST_F(MessageRoutes, AnUnknownChatIsNotFoundOnBothRoutesAndNothingIsStored) {
  // Both the streaming route and the plain route refuse an unknown chat in the same way.
  for (const char* route : {"stream", "messages"}) {
    auto r = call("POST", std::string("/workspaces/w/chats/nope/") + route, body_of("hi"));
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, "chat not found") << route;
  }
  EXPECT_EQ(fake->server().request_count(), 0u);
}

TEST_F(MessageRoutes, SystemPromptBytes) {
  // The prompt spells out the workspace path, the home directory's .lumox/workspaces/<name>, so it
  // is built here byte for byte.
  const std::string ws_path = (home() / ".lumox" / "workspaces" / "w").string();
  const std::string head =
      "You are an AI assistant running inside the Lumox desktop app.\n"
      "Workspace: \"w\"\n"
      "Workspace path: " +
      ws_path +
      "\n"
      "All file paths you reference should be inside this workspace.";
  auto db = workspace_db();
  ASSERT_TRUE(db::insert_project(*db, "proj_1", "Alpha", "alpha", "#fff", 1).ok());
  ASSERT_TRUE(db::insert_project(*db, "proj_2", "Beta", "beta", "#fff", 1).ok());
  db::ProjectFields desc;
  desc.description = "  Does things  ";
  // The description keeps its surrounding spaces in the prompt, as alpha_block shows.
  ASSERT_TRUE(db::update_project_row(*db, "proj_1", desc).ok());
  db::ProjectFields blank;
  blank.description = " \n\t ";
  // A description of white space only adds no description line, which is why beta_block has none.
  ASSERT_TRUE(db::update_project_row(*db, "proj_2", blank).ok());
  const auto alpha = db::project_dir("w", "alpha");
  const auto beta = db::project_dir("w", "beta");
  std::filesystem::create_directories(alpha);
  std::filesystem::create_directories(beta);
  auto write = [](const std::filesystem::path& f, const std::string& text) {
    std::ofstream(f, std::ios::binary) << text;
  };

  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::function<void()> prepare;
    std::string prompt;
  };
  const std::string alpha_block =
      "\n\nCurrent project: \"Alpha\"\nProject path: " + alpha.string() + "\nProject description:   Does things  ";
  // The file limit is 262,144 bytes. In the cut case, 262,143 'x' bytes plus the two-byte
  // character would end past it, so the cut falls before that character and a note naming the
  // limit replaces the rest.
  const std::string beta_block = "\n\nCurrent project: \"Beta\"\nProject path: " + beta.string();
  // Cases run in order and share the project folders: each prepare overwrites AGENTS.md, and the
  // missing-file case relies on Beta getting its file only in the case after it. AGENTS.md is
  // trimmed at both ends before it is wrapped in marker lines. A file of only white space, or one
  // that is not valid UTF-8, adds no block.
  std::vector<Case> cases = {
      {"no project", std::nullopt, [] {}, head},
      {"project with description and AGENTS.md", "proj_1",
       [&] { write(alpha / "AGENTS.md", "\n\n  Be kind.\n\nUse tabs.  \n\n"); },
       head + alpha_block + "\n\n--- Project AGENTS.md ---\nBe kind.\n\nUse tabs.\n--- end AGENTS.md ---"},
      {"blank description, AGENTS.md missing", "proj_2", [] {}, head + beta_block},
      {"AGENTS.md only white space", "proj_2", [&] { write(beta / "AGENTS.md", " \n\u3000\n"); }, head + beta_block},
      {"AGENTS.md not UTF-8", "proj_1", [&] { write(alpha / "AGENTS.md", "caf\xE9 au lait"); }, head + alpha_block},
      {"AGENTS.md of 256 KiB goes whole", "proj_1", [&] { write(alpha / "AGENTS.md", std::string(262144, 'x')); },
       head + alpha_block + "\n\n--- Project AGENTS.md ---\n" + std::string(262144, 'x') + "\n--- end AGENTS.md ---"},
      {"a longer AGENTS.md is cut before the character across the limit", "proj_1",
       [&] { write(alpha / "AGENTS.md", std::string(262143, 'x') + "\u00e9" + std::string(2 << 20, 'y')); },
       head + alpha_block + "\n\n--- Project AGENTS.md ---\n" + std::string(262143, 'x') +
           "\n(AGENTS.md cut at 262,144 bytes)\n--- end AGENTS.md ---"},
  };
  // Each case uses a fresh chat, so the history is only "hi" and the last request belongs to that
  // case.
  int n = 0;
  for (const auto& c : cases) {
    c.prepare();
    std::string id = "c_" + std::to_string(++n);
    reply_ollama({});
    make_chat("llama3", c.project, id);
    stream("hi", id);
    EXPECT_EQ(last_prompt(), c.prompt) << c.name;
  }
}

// Targets the plain route, which answers with the whole chat as JSON once the reply is stored.
class SendMessageRoute : public MessageRoutes {
 protected:
  http::Reply send(const std::string& content) {
    return call("POST", "/workspaces/w/chats/c_1/messages", body_of(content));
  }
};

TEST_F(SendMessageRoute, StoresTheLocalReplyAndAnswersTheChat) {
  // A chat made with a hosted model's name still goes to the local server on this route.
  fake->script(test::kOllamaChatPath, test::json_reply(200, test::ollama_reply("Hello!")));
  make_chat("claude-x");
  auto r = send("hi");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = nlohmann::json::parse(r.body);
  EXPECT_EQ(got["title"], "hi");
  EXPECT_EQ(got["messages"],
            nlohmann::json::parse(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Hello!"}])"));
  // The model goes unchanged to the local server, without a system message, not streamed.
  EXPECT_EQ(fake->requests_to(test::kOllamaChatPath).at(0).body,
            R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}],"stream":false})");
}

TEST_F(SendMessageRoute, AnEmptyReplyIsStored) {
  // The reply is an array instead of an object, yet it is accepted and its empty content is stored
  // as the assistant turn.
  fake->script(test::kOllamaChatPath, test::json_reply(200, R"([{"role":"assistant","content":""}])"));
  make_chat("llama3");
  auto r = send("hi");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored_chat().messages.at(1), (db::Message{"assistant", ""}));
}

TEST_F(SendMessageRoute, LocalServerFailuresAnswer502AndKeepTheUserMessage) {
  // The 500 case's text names the full URL of the chat path on the fake server.
  const std::string url = fake->base_url() + "/api/chat";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string text;
  };
  // Each malformed body, whether the message is missing, a key is duplicated, text trails or
  // content is not text, gets this same text.
  const std::string decode = "error decoding response body";
  std::vector<Case> cases = {
      {"500", test::status_reply(500, "Internal Server Error"),
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {"no message", test::json_reply(200, R"({"model":"m","done":true})"), decode},
      {"message twice",
       test::json_reply(200, R"({"message":{"role":"a","content":"x"},"message":{"role":"a","content":"y"}})"), decode},
      {"trailing text", test::json_reply(200, test::ollama_reply("x") + " extra"), decode},
      {"content not text", test::json_reply(200, R"({"message":{"role":"a","content":5}})"), decode},
  };
  int n = 0;
  // Each case uses a new chat, so its single stored user message and its title can be checked
  // alone.
  for (auto& c : cases) {
    fake->script(test::kOllamaChatPath, c.reply);
    std::string id = "c_" + std::to_string(++n);
    make_chat("llama3", std::nullopt, id);
    auto r = call("POST", "/workspaces/w/chats/" + id + "/messages", body_of("first words"));
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    auto chat = stored_chat(id);
    // A failed reply stores only the user turn, and the title is still set from it.
    ASSERT_EQ(chat.messages.size(), 1u) << c.name;
    EXPECT_EQ(chat.title, "first words");
  }
}

TEST_F(SendMessageRoute, NoLocalServerAnswers502WithTheClientsText) {
  // free_port gives a port with nothing listening, so the connection is refused.
  std::string base = "http://127.0.0.1:" + std::to_string(test::free_port());
  ::setenv("LUMOX_TEST_OLLAMA_URL", base.c_str(), 1);
  make_chat("llama3");
  auto r = send("hi");
  EXPECT_EQ(r.status, 502);
  // The body is the client's own text for a failed connection, naming the URL it tried.
  EXPECT_EQ(r.body, "error sending request for url (" + base + "/api/chat)");
  EXPECT_EQ(stored_chat().messages.size(), 1u);
  EXPECT_EQ(stored_chat().title, "hi");
}

}  // namespace
}  // namespace lumox::routes
