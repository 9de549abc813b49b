/*
 * Checks how a model name picks its provider and the name sent upstream, how each provider's
 * streaming request body is written byte for byte, and which URL and headers each request carries.
 * The body tests compare against hand-written strings and against the JSON library's own dump of
 * the same values, so key order, escaping and the handling of bad UTF-8 are all pinned down.
 * Provider choice and prefix stripping are checked together per case, because the stripped name is
 * what goes into the bodies.
 */
#include "main/chat/providers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumox::chat {
namespace {

// Matching is by exact leading bytes: "Claude" and "GPT-4" fall through to Ollama, "o2" and "o"
// are not among the OpenAI beginnings, and "anthropic" without a slash is no prefix. Only the
// first "provider/" is stripped, so "anthropic/openai/x" goes to Anthropic as "openai/x". The
// empty name also lands on Ollama.
TEST(ProviderForModel, FirstMatchingBeginningWinsByteForByte) {
  struct Case {
    const char* model;
    std::string_view provider;
    const char* sent;
  };
  const Case cases[] = {
      {"claude-sonnet-4-20250514", kAnthropic, "claude-sonnet-4-20250514"},
      {"anthropic/claude-sonnet-4-20250514", kAnthropic, "claude-sonnet-4-20250514"},
      {"anthropic/openai/x", kAnthropic, "openai/x"},
      {"gpt-4o", kOpenAi, "gpt-4o"},
      {"gpt-oss:20b", kOpenAi, "gpt-oss:20b"},
      {"openai/gpt-4o", kOpenAi, "gpt-4o"},
      {"o1", kOpenAi, "o1"},
      {"o3-mini", kOpenAi, "o3-mini"},
      {"o4-mini", kOpenAi, "o4-mini"},
      {"o2", kOllama, "o2"},
      {"o", kOllama, "o"},
      {"Claude", kOllama, "Claude"},
      {"GPT-4", kOllama, "GPT-4"},
      {"llama3:8b", kOllama, "llama3:8b"},
      {"", kOllama, ""},
      {"anthropic", kOllama, "anthropic"},
  };
  // Both functions are checked on every case because they must agree on which prefix was seen.
  for (const auto& c : cases) {
    EXPECT_EQ(provider_for_model(c.model), c.provider) << c.model;
    EXPECT_EQ(strip_provider_prefix(c.model), c.sent) << c.model;
  }
}

// A system turn sits between the others so each body shows where it puts or drops it.
const std::vector<Message> kHistory = {{"user", "hi"}, {"system", "S"}, {"assistant", "yo"}};

TEST(RequestBodies, AnthropicKeepsOnlyUserAndAssistantInKeyOrder) {
  // Anthropic's keys come out in alphabetical order, the system turn "S" is dropped from messages,
  // and the prompt goes into its own "system" field beside a fixed max_tokens of 4096.
  EXPECT_EQ(anthropic_body(strip_provider_prefix("anthropic/claude-x"), kHistory, "P"),
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},{"content":"yo","role":"assistant"}],)"
            R"("model":"claude-x","stream":true,"system":"P"})");
}

TEST(RequestBodies, AnthropicLeavesOutTurnsThatAreEmptyOrOnlyWhiteSpace) {
  // Unicode White_Space counts (no-break space, ideographic space, line separator); a zero-width
  // space does not have the property and is text the API takes.
  const struct {
    std::string content;
    bool kept;
  } cases[] = {{"", false},      {"\n\n", false}, {" \t\r\n\v\f", false}, {"\u00a0\u3000\u2028", false},
               {"\u200b", true}, {" x ", true},   {"\n\n.", true}};
  for (const auto& c : cases) {
    std::vector<Message> h = {{"user", "a"}, {"assistant", c.content}, {"user", "b"}};
    // For a kept turn the expected text is the library's dump of that turn plus the comma that
    // joins it to the next; for a dropped one it is empty, so both turns around it stay adjacent.
    const std::string kept = c.kept ? nlohmann::json{{"content", c.content}, {"role", "assistant"}}.dump() + "," : "";
    EXPECT_EQ(anthropic_body("claude-x", h, ""),
              R"({"max_tokens":4096,"messages":[{"content":"a","role":"user"},)" + kept +
                  R"({"content":"b","role":"user"}],"model":"claude-x","stream":true,"system":""})")
        << nlohmann::json(c.content).dump();
  }
  // Other providers get every turn as it is.
  std::vector<Message> blank = {{"assistant", "\n\n"}};
  // The OpenAI body keeps a whitespace-only turn, escaped as "\n\n".
  EXPECT_NE(openai_body("gpt-4o", blank, "").find(R"({"content":"\n\n","role":"assistant"})"), std::string::npos);
}

TEST(RequestBodies, OpenAiPutsTheSystemPromptFirstAndKeepsEveryRole) {
  // The prompt becomes a leading system message, while the history's own system turn keeps its
  // place and role.
  EXPECT_EQ(openai_body(strip_provider_prefix("openai/gpt-4o"), kHistory, "P"),
            R"({"messages":[{"content":"P","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"S","role":"system"},{"content":"yo","role":"assistant"}],"model":"gpt-4o","stream":true})");
}

TEST(RequestBodies, OllamaWritesRoleBeforeContentAndTheModelUnchanged) {
  std::string p = "P";
  // Ollama gets the model name as given, even with a provider prefix. The prompt is passed by
  // pointer, and the last argument sets "stream".
  EXPECT_EQ(ollama_body("anthropic/x", kHistory, &p, true),
            R"({"model":"anthropic/x","messages":[{"role":"system","content":"P"},{"role":"user","content":"hi"},)"
            R"({"role":"system","content":"S"},{"role":"assistant","content":"yo"}],"stream":true})");
  // A null prompt pointer adds no system message at all.
  EXPECT_EQ(ollama_body("m", {{"user", "hi"}}, nullptr, false),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})");
}

TEST(RequestBodies, EscapesLikeAnOrdinaryJsonWriter) {
  std::vector<Message> h = {{"user", "a\"b\\c\nd\te\x01 é 🎉 </x>"}};
  EXPECT_EQ(ollama_body("m", h, nullptr, false),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":"
            "\"a\\\"b\\\\c\\nd\\te\\u0001 é 🎉 </x>\"}],\"stream\":false}");
}

TEST(RequestBodies, ReadLikeTheJsonLibrarysDumpOfTheSameValues) {
  // Bad bytes (a lone continuation byte, a cut-off sequence, an overlong form) are replaced as the
  // library's writer replaces them; a long history with escapes outgrows the room set aside.
  using Json = nlohmann::ordered_json;
  // The histories cover invalid UTF-8 in several forms, long runs of characters that each grow
  // when escaped, many long messages, and no turns at all.
  const std::vector<std::vector<Message>> histories = {
      {{"user",
        "a\x80"
        "b"},
       {"assistant", "\xe2\x82"},
       {"user", "\xc0\xaf ok"}},
      {{"user", "x" + std::string(3000, '\n')}, {"assistant", std::string(70000, '"')}},
      std::vector<Message>(500, Message{"user", "line\twith \x1f and \u00e9 " + std::string(2000, 'x')}),
      {},
  };
  // Compact output with non-ASCII left as UTF-8 and invalid bytes replaced by U+FFFD, the
  // library's replace handler.
  const auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // The prompt itself carries an invalid byte, so the replacement is checked in the system slot
  // too.
  const std::string system = "sys\xff\n";
  for (std::size_t i = 0; i < histories.size(); ++i) {
    const auto& h = histories[i];
    // ordered_json keeps insertion order, so each reference array is built in its provider's key
    // order: Ollama role first, OpenAI and Anthropic content first. Only Anthropic has no system
    // message in the array.
    Json ollama_messages = Json::array({{{"role", "system"}, {"content", system}}});
    Json openai_messages = Json::array({{{"content", system}, {"role", "system"}}});
    Json anthropic_messages = Json::array();
    for (const auto& m : h) {
      ollama_messages.push_back({{"role", m.role}, {"content", m.content}});
      openai_messages.push_back({{"content", m.content}, {"role", m.role}});
      anthropic_messages.push_back({{"content", m.content}, {"role", m.role}});
    }
    // The model name also carries a bad byte, which must be replaced the same way.
    EXPECT_EQ(ollama_body("m\xfe", h, &system, true),
              dump({{"model", "m\xfe"}, {"messages", ollama_messages}, {"stream", true}}))
        << i;
    EXPECT_EQ(openai_body("gpt", h, system), dump({{"messages", openai_messages}, {"model", "gpt"}, {"stream", true}}))
        << i;
    // None of these histories has a system turn or a blank one, so Anthropic's expected messages
    // are every turn unchanged.
    EXPECT_EQ(anthropic_body("claude", h, system), dump({{"max_tokens", 4096},
                                                         {"messages", anthropic_messages},
                                                         {"model", "claude"},
                                                         {"stream", true},
                                                         {"system", system}}))
        << i;
  }
}

TEST(Requests, UrlsAndHeadersInOrder) {
  // A default-constructed Endpoints gives the public service URLs and Ollama's local address
  // checked below.
  Endpoints ep;
  auto a = anthropic_request(ep, "sk-ant", "{}");
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.url, "https://api.anthropic.com/v1/messages");
  // The exact count guards against extra headers; the order of the names is checked too.
  ASSERT_EQ(a.headers.size(), 3u);
  EXPECT_EQ(a.headers[0].name, "x-api-key");
  EXPECT_EQ(a.headers[0].value, "sk-ant");
  // The key header is flagged sensitive, and only the key headers carry the flag in these checks.
  EXPECT_TRUE(a.headers[0].sensitive);
  EXPECT_EQ(a.headers[1].name, "anthropic-version");
  EXPECT_EQ(a.headers[1].value, "2023-06-01");
  EXPECT_EQ(a.headers[2].name, "content-type");
  EXPECT_EQ(a.headers[2].value, "application/json");

  auto o = openai_request(ep, "sk-oa", "{}");
  EXPECT_EQ(o.url, "https://api.openai.com/v1/chat/completions");
  ASSERT_EQ(o.headers.size(), 2u);
  EXPECT_EQ(o.headers[0].name, "authorization");
  // OpenAI's key travels as a Bearer token in the authorization header.
  EXPECT_EQ(o.headers[0].value, "Bearer sk-oa");
  EXPECT_TRUE(o.headers[0].sensitive);
  EXPECT_EQ(o.headers[1].name, "content-type");

  auto l = ollama_chat_request(ep, "{}");
  EXPECT_EQ(l.url, "http://127.0.0.1:11434/api/chat");
  // Ollama needs no key, so content-type is its only header.
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_EQ(l.headers[0].name, "content-type");
}

}  // namespace
}  // namespace lumox::chat
