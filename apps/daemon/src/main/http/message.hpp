// The plain request and reply types that route handlers see. Nothing of the HTTP library shows
// here, so handlers and their tests compile without Asio or Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox {
class UniqueFd;
struct SealedText;
}  // namespace lumox

namespace lumox::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

using Headers = std::vector<Header>;

// One request as the router received it. `path` is the target's path exactly as sent (not
// percent-decoded; an absolute-form target is already reduced to its path); `query` is the text
// after the first "?", when there is one; `authority` is the host part of an absolute-form target,
// which then counts instead of Host.
struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  Headers headers;
  std::string body;
  std::optional<std::string> authority = std::nullopt;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view lower_name) const;
};

// Pieces of a stream body handed over at once. They go out together in one write, framed as one
// chunk (HTTP/1.1) or as few data frames as they fill (HTTP/2), never one frame per piece.
using Pieces = std::vector<std::string>;

// The body of a reply that is written piece by piece as it is produced (the chat reply stream).
// The connection that writes it asks for what is ready and has at most one write in flight, so a
// slow client slows the producer down instead of growing a queue.
struct StreamBody {
  StreamBody();
  // The last stream body of a burst to go away gives the memory the burst freed back to the
  // system a moment later (the heaps keep it otherwise).
  virtual ~StreamBody();

  // Asks for the next bytes of the body. `deliver` is called exactly once, from any thread, with
  // the bytes to write, or std::nullopt when the body has ended. The caller asks again only after
  // the previous piece has been written.
  virtual void next(std::function<void(std::optional<std::string>)> deliver) = 0;

  // The same, for every piece that is ready: `deliver` gets one or more of them. The connection
  // asks this way; a body that produces one piece at a time needs no more than `next`.
  virtual void next_pieces(std::function<void(std::optional<Pieces>)> deliver) {
    next([deliver = std::move(deliver)](std::optional<std::string> piece) {
      if (!piece) return deliver(std::nullopt);
      Pieces one;
      one.push_back(std::move(*piece));
      deliver(std::move(one));
    });
  }

  // Asks for more from inside a delivery of this body, where calling back into the producer is
  // not allowed. True when the body took the request that way (the pieces may even have been
  // delivered already); false when the caller must ask with next_pieces on a later turn.
  virtual bool next_pieces_quietly(std::function<void(std::optional<Pieces>)>& deliver) {
    (void)deliver;
    return false;
  }

  // The peer went away or the connection is closing; the producer stops. May be called while a
  // `next` is outstanding (its `deliver` may still be called and is then ignored) and may be
  // called after the body has ended. Called at most once.
  virtual void cancel() = 0;
};

// A frame that the connection writes on its own whenever `interval` passes without any write to
// the stream body; the count restarts after every write, the frame's own included.
struct KeepAlive {
  std::chrono::milliseconds interval{15000};
  std::string frame = ":\n\n";
};

struct Reply {
  std::uint16_t status = 200;
  Headers headers;  // lower-case names, in the order they are sent
  std::string body;
  // A body that is kept and shared (a list that has not changed since it was written): when set,
  // it is sent instead of `body`, which stays empty, without a copy.
  std::shared_ptr<const std::string> shared_body;
  // With `shared_body` only: a sealed memory file that holds exactly its bytes, from which an
  // HTTP/1.1 connection sends the body without copying it.
  std::shared_ptr<const lumox::UniqueFd> body_file;

  // The body's bytes, wherever they are.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  // When set, the reply's body is this stream (and `body` is ignored): it is sent without a
  // length (chunked over HTTP/1.1, where the connection stays open after a stream that ends whole).
  std::shared_ptr<StreamBody> stream;
  std::optional<KeepAlive> keep_alive;  // only with `stream`

  // Replaces every header of that (lower-case) name with one of the given value.
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view lower_name) const;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// The given status with the text as a "text/plain; charset=utf-8" body.
Reply text_reply(std::uint16_t status, std::string text);

// 200 with the value as compact JSON ("application/json"). When the value cannot be written
// (text that is not valid UTF-8), 500 in plain text with the writer's message instead.
Reply json_reply(const nlohmann::ordered_json& value);

// 200 with text that a record writer has already made ("application/json"); when the writer
// failed, 500 in plain text with its message, as `json_reply` answers.
Reply json_text_reply(lumox::Result<std::string> written);
// The same for a text that is kept and shared (a list that did not change since it was made).
Reply json_text_reply(const lumox::Result<std::shared_ptr<const std::string>>& written);
// The same for a kept text with its sealed memory file, when it has one.
Reply json_text_reply(const lumox::Result<std::shared_ptr<const lumox::SealedText>>& written);

// The given status with no body and no content type.
Reply empty_reply(std::uint16_t status);

// The given status in plain text with the failure's own message; its causes are left out.
Reply error_response(std::uint16_t status, const lumox::Error& failure);

// 200 "text/event-stream" with "cache-control: no-cache", written from `body`, with the keep-alive.
Reply event_stream_reply(std::shared_ptr<StreamBody> body, KeepAlive keep_alive = {});

}  // namespace lumox::http
