// One event stream's state, shared by the two ways a stream reaches the page: scripts
// (streams.cpp) and a socket of its own that the page's process reads (stream_sockets.cpp).
#pragma once

#include <glib.h>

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
#include "lumox/unique_fd.hpp"

namespace lumox::desktop::shell {

struct Core;

struct StreamState {
  struct Piece {
    std::string text;
    std::size_t units;  // the text's length as the page counts it (lumox::utf16_length)
  };
  using End = std::pair<std::string, nlohmann::json>;

  std::string event;
  std::function<void(std::size_t)> delivered;
  bool valid = true;  // the name obeys the event-name rule

  // Text pushed and not yet settled, as the page counts it: settled when the page says its
  // listeners have taken it in, or when it is dropped (no page listens, or the page has gone).
  // Guarded by `settle_mu`, which is taken with no other lock held.
  std::mutex settle_mu;
  std::size_t unsettled = 0;

  // The scripts way: guarded by Core::streams_mu.
  std::deque<Piece> pieces;
  std::size_t queued = 0;  // bytes in `pieces`
  std::optional<End> end;
  bool listed = false;  // in Core::streams

  // The socket way: guarded by `socket_mu`, which is never taken while Core::streams_mu is held.
  // The way is chosen at the stream's first text or end and kept, so its text never takes two
  // roads at once.
  enum class Way { kUndecided, kScripts, kSocket };
  std::mutex socket_mu;
  Way way = Way::kUndecided;
  lumox::UniqueFd fd;        // our end of the doorbell socket, non-blocking
  ring::Ring ring;           // the text, shared with the page's process while `fd` is open
  std::uint32_t number = 0;  // the socket's number, as the page knows it
  std::string unsent;        // text the ring had no room for yet
  // The page has answered that its reader took the ring and the socket. Until then the ring stays
  // mapped here even after the socket is closed: should the page not take them, whatever the ring
  // holds goes to the page as scripts instead.
  bool taken = false;
  guint watch = 0;      // the main loop's wait for room, while `unsent` is not empty
  bool ending = false;  // end() was called: the socket closes once `unsent` is out
  // The idle check (main loop, every few seconds while the socket is open): a ring that has had no
  // text since the last check and is empty gives its pages back.
  guint idle_check = 0;
  bool wrote = false;           // text went into the ring since the last check
  bool pages_released = false;  // the ring's pages have been given back since its last text
  std::optional<End> socket_end;

  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
};

// Counts `units` of the stream's text as pushed, or as settled (at most what is unsettled; the
// count settled is given and reported to `delivered`). Any thread; settle() takes no other lock.
void accept(StreamState& stream, std::size_t units);
std::size_t settle(StreamState& stream, std::size_t units);

// The socket way (stream_sockets.cpp). Any thread; the calls of one stream do not overlap.
// socket_text() gives false when the stream cannot have a socket (it could not be opened, or no
// page reads streams from sockets): the stream then goes as scripts from this text on, so that a
// failure to open one never costs any text.
bool socket_text(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, std::string_view text);
void socket_end(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, StreamState::End end);

// The scripts way takes over a stream whose socket the page did not take (streams.cpp): `text`
// (already accepted) is queued ahead of anything the stream pushes later, then `end` if it has
// come. Called with the stream's `socket_mu` held, so that nothing the stream pushes meanwhile
// can overtake it.
void scripts_take_over(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream,
                       std::string_view text, std::optional<StreamState::End> end);

}  // namespace lumox::desktop::shell
