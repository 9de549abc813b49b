// One event stream's state, shared by the two ways a stream reaches the page: scripts
// (streams.cpp) and a socket of its own that the page's process reads (stream_sockets.cpp).
#pragma once

#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/shell/stream_ring.hpp"

namespace lumox::desktop::shell {

struct Core;

struct StreamState {
  struct Piece {
    std::string escaped;  // the text as the inside of a script string literal
    std::size_t bytes;    // the text's own size, as reported to `delivered`
  };
  using End = std::pair<std::string, nlohmann::json>;

  std::string event;
  std::function<void(std::size_t)> delivered;
  bool valid = true;  // the name obeys the event-name rule

  // The scripts way: guarded by Core::streams_mu.
  std::deque<Piece> pieces;
  std::size_t queued = 0;  // escaped bytes in `pieces`
  std::optional<End> end;
  bool listed = false;  // in Core::streams

  // The socket way: guarded by `socket_mu`, which is never taken while Core::streams_mu is held.
  // The way is chosen at the stream's first text or end and kept, so its text never takes two
  // roads at once.
  enum class Way { kUndecided, kScripts, kSocket };
  std::mutex socket_mu;
  Way way = Way::kUndecided;
  int fd = -1;              // our end of the doorbell socket, non-blocking
  ring::Ring ring;          // the text, shared with the page's process while `fd` is open
  std::uint32_t number = 0;  // the socket's number, as the page knows it
  std::string unsent;       // text the ring had no room for yet
  guint watch = 0;          // the main loop's wait for room, while `unsent` is not empty
  bool ending = false;      // end() was called: the socket closes once `unsent` is out
  std::optional<End> socket_end;

  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket way (stream_sockets.cpp). Any thread; the calls of one stream do not overlap.
void socket_text(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, std::string_view text);
void socket_end(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, StreamState::End end);

}  // namespace lumox::desktop::shell
