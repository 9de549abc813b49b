// Loopback stand-ins for the three model providers, speaking their public wire formats: the
// Anthropic Messages event stream, the OpenAI Chat Completions chunk stream and the Ollama NDJSON
// chat stream with its model list. One server answers all of their paths, so a test can point every
// provider base URL at it, script each path's replies and read back every request it received.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace lumox::test {

inline constexpr const char* kAnthropicPath = "/v1/messages";
inline constexpr const char* kOpenAiPath = "/v1/chat/completions";
inline constexpr const char* kOllamaChatPath = "/api/chat";
inline constexpr const char* kOllamaTagsPath = "/api/tags";

// How a scripted stream is cut into pieces on the wire.
struct StreamShape {
  bool crlf = false;       // CRLF line ends in place of LF
  size_t split_every = 0;  // 0: one piece per event or line; n: pieces of n bytes
};

// Whole provider replies as the text of their bodies.
std::string anthropic_stream(const std::vector<std::string>& tokens, bool crlf = false);
std::string anthropic_error_event(const std::string& message, bool crlf = false);
std::string openai_stream(const std::vector<std::string>& tokens, bool crlf = false);
std::string openai_error_chunk(const std::string& message);
// A refused request: the refusal's pieces in place of content.
std::string openai_refusal_stream(const std::vector<std::string>& pieces);
std::string ollama_stream(const std::vector<std::string>& tokens);
// The line Ollama writes when the model fails after the reply has begun.
std::string ollama_error_line(const std::string& message);
std::string ollama_reply(const std::string& content);  // the non-streaming chat reply
struct FakeTag {
  std::string name;
  unsigned long long size = 0;
  std::string family = "llama";
};
std::string ollama_tags(const std::vector<FakeTag>& tags);

// Cuts a body into steps of n bytes (n = 0: one step).
std::vector<FakeStep> pieces(const std::string& body, size_t n = 0);

// An event stream reply (content type text/event-stream) or an NDJSON one.
FakeReply sse_reply(std::vector<FakeStep> steps);
FakeReply ndjson_reply(std::vector<FakeStep> steps);
FakeReply json_reply(int status, std::string body);
FakeReply status_reply(int status, std::string reason, std::string body = "{\"error\":\"no\"}");

class FakeProviders {
 public:
  FakeProviders();

  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  // Replies for a path, used one per request in order; the last one is kept for later requests.
  void script(const std::string& path, FakeReply reply);
  void script(const std::string& path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  FakeReply next(const RecordedRequest& req);

  std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> scripts_;
  FakeHttpServer server_;
};

}  // namespace lumox::test
