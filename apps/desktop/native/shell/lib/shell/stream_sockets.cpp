// Event streams that the page's process reads from a ring of its own.
//
// The pushing thread copies the text into the stream's ring, a block of memory shared with the
// page's process (stream_ring.hpp), beside which a socket serves as the doorbell; the page's stream
// reader (a module loaded into the web process, native/shell/page_streams) reads it on the page's
// main loop and hands it to the page's listeners, so the text never passes the window's thread and
// is never parsed as script source. Each stream has its own ring and the page reads them in turn, a
// bounded piece each, so a key's echo in one session never waits behind another session's flood.
//
// The page's reader is rung only when it has said it waits: while it keeps up with a flood it
// finds the next text in the ring by itself, and neither side makes a system call for it.
//
// Pacing: the page's bridge script says how much of the text its listeners have taken in, and
// only that is settled (streams.cpp); the session's reader stops reading its terminal while too
// much is not. When the ring is full (the page has not read as much as the ring holds), the rest
// waits here and the main loop writes it when the page rings back.
//
// A stream that cannot have a socket (a descriptor limit reached, no memory for a ring, no page
// that reads sockets) goes as scripts instead, from that text on: a failure to open one never
// costs any text.
//
// The stream's end: the socket is closed after the last text; the page answers "stream-ended" with
// the socket's number once it has handed over everything before the end, and only then is the end
// event emitted, so that it comes after all of the text.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <tuple>
#include <optional>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/shell/core.hpp"
#include "lib/shell/stream_state.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop::shell {

namespace {

// How much text may be in a stream's ring, not yet read by the page.
constexpr std::size_t kRingBytes = 1 << 20;

// Wakes the page's reader when it waits for the doorbell. Called with `socket_mu` held; false when
// the page's process has gone.
bool ring_reader(StreamState& s) {
  if (!s.ring.reader_must_be_rung()) return true;
  const char bell = 0;
  for (;;) {
    const ssize_t n = ::send(s.fd, &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // A socket full of bells: the reader has not taken those yet, and looks at the ring when it does.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Takes the bells the page rang for room; false when the page's end is gone.
bool take_bells(int fd) {
  char bells[256];
  for (;;) {
    const ssize_t n = ::recv(fd, bells, sizeof bells, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

enum class Put { kAll, kWaitForRoom, kLost };

// Writes `unsent` into the ring and rings the reader for it. kWaitForRoom when the ring is full and
// the page will ring back for room. Called with `socket_mu` held.
Put put_unsent(StreamState& s) {
  while (!s.unsent.empty()) {
    auto put = s.ring.write(s.unsent.data(), s.unsent.size());
    if (!put) return Put::kLost;
    s.unsent.erase(0, *put);
    if (s.unsent.empty()) break;
    if (!ring_reader(s)) return Put::kLost;
    if (s.ring.writer_waits()) return Put::kWaitForRoom;
  }
  return ring_reader(s) ? Put::kAll : Put::kLost;
}

void emit_end(const std::shared_ptr<Core>& core, std::optional<StreamState::End> end) {
  if (!end) return;
  if (auto emitted = core->handle().emit(end->first, std::move(end->second)); !emitted)
    log::warn("stream end not emitted: {}", emitted.error().message);
}

// Gives the page's process the socket's other end and the ring's block. Main thread.
void hand_to_page(Core& core, const std::string& event, std::uint32_t number, int reader, int block) {
  if (!core.view) {
    ::close(reader);
    ::close(block);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  GError* error = nullptr;
  const int index = g_unix_fd_list_append(fds, reader, &error);
  const int block_index = index < 0 ? -1 : g_unix_fd_list_append(fds, block, &error);
  ::close(reader);
  ::close(block);
  if (block_index < 0) {
    // The stream's writer sees the failure when the other end is gone.
    log::warn("stream socket not handed to the page: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(fds);
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      "stream", g_variant_new("(suhh)", event.c_str(), number, index, block_index), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(core.view, message, nullptr, nullptr, nullptr);
}

// How often an open stream's ring is checked for being idle.
constexpr guint kIdleCheckSeconds = 2;

struct Watch {
  std::shared_ptr<Core> core;
  std::shared_ptr<StreamState> stream;
};

// A session that has stopped printing keeps no ring memory in either process: once its ring has had
// nothing new for a whole check and is empty, its pages go back to the system, and the text it was
// kept for never needed them again.
gboolean on_idle_check(gpointer data) {
  StreamState& s = *static_cast<Watch*>(data)->stream;
  std::lock_guard lock(s.socket_mu);
  if (s.fd < 0) {
    s.idle_check = 0;
    return G_SOURCE_REMOVE;
  }
  if (s.wrote) {
    s.wrote = false;
    s.pages_released = false;
  } else if (!s.pages_released && s.unsent.empty() && s.ring.release_pages_if_empty()) {
    s.pages_released = true;
    s.unsent.shrink_to_fit();
  }
  return G_SOURCE_CONTINUE;
}

// Opens the stream's ring and socket and sends their other ends to the page. Called with
// `socket_mu` held.
bool open_socket(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream) {
#ifdef LUMOX_TEST_SEAMS
  // Test builds can make every stream's socket fail to open, as a descriptor limit would.
  if (std::getenv("LUMOX_TEST_STREAM_SOCKETS_FAIL")) {
    log::warn("no socket for the stream {}: {}", stream->event, lumox::os_error_text(EMFILE));
    return false;
  }
#endif
  auto [block, ring] = ring::Ring::create(kRingBytes);
  if (block < 0) {
    log::warn("no ring for the stream {}: {}", stream->event, lumox::os_error_text(errno));
    return false;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    log::warn("no socket for the stream {}: {}", stream->event, lumox::os_error_text(errno));
    ::close(block);
    return false;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::uint32_t number = 0;
  {
    std::lock_guard lock(core->streams_mu);
    number = core->next_socket++;
    core->socket_streams[number] = stream;
  }
  stream->fd = fds[0];
  stream->ring = std::move(ring);
  stream->number = number;
  stream->wrote = true;
  if (!stream->idle_check)
    stream->idle_check = g_timeout_add_seconds_full(G_PRIORITY_LOW, kIdleCheckSeconds, on_idle_check,
                                                    new Watch{core, stream},
                                                    [](gpointer d) { delete static_cast<Watch*>(d); });
  struct Hand {
    std::shared_ptr<Core> core;
    std::string event;
    std::uint32_t number;
    int reader;
    int block;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* h = static_cast<Hand*>(d);
        hand_to_page(*h->core, h->event, h->number, std::exchange(h->reader, -1), std::exchange(h->block, -1));
        return G_SOURCE_REMOVE;
      },
      new Hand{core, stream->event, number, fds[1], block},
      [](gpointer d) {
        auto* h = static_cast<Hand*>(d);
        if (h->reader >= 0) ::close(h->reader);
        if (h->block >= 0) ::close(h->block);
        delete h;
      });
  return true;
}

// Closes our end of the socket and our mapping of the ring. Called with `socket_mu` held.
void close_socket(StreamState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.ring.reset();
}

// Forgets the socket after a failure or when the page's process has gone: what it had not taken is
// dropped (the caller settles all of the stream's text, since no page will take it in), and a
// pending end is emitted at once. Called with `socket_mu` held; gives the end to emit.
std::optional<StreamState::End> drop_socket(StreamState& s) {
  if (s.watch) g_source_remove(s.watch);
  s.watch = 0;
  close_socket(s);
  s.unsent.clear();
  s.unsent.shrink_to_fit();
  std::optional<StreamState::End> end;
  if (s.ending) end = std::move(s.socket_end), s.socket_end.reset();
  return end;
}

constexpr std::size_t kAll = static_cast<std::size_t>(-1);

void forget_number(Core& core, std::uint32_t number) {
  std::lock_guard lock(core.streams_mu);
  core.socket_streams.erase(number);
}

// The page rang for room (or its end is gone): the text that waited goes into the ring.
gboolean on_room(gint, GIOCondition, gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  StreamState& s = *w.stream;
  std::optional<StreamState::End> end;
  std::uint32_t lost = 0;
  gboolean keep = G_SOURCE_CONTINUE;
  {
    std::lock_guard lock(s.socket_mu);
    const Put put = take_bells(s.fd) ? put_unsent(s) : Put::kLost;
    if (put == Put::kLost) {
      s.watch = 0;  // this source ends with the return below
      lost = s.number;
      end = drop_socket(s);
      keep = G_SOURCE_REMOVE;
    } else if (put == Put::kAll) {
      s.watch = 0;
      keep = G_SOURCE_REMOVE;
      if (s.ending) close_socket(s);
    }
  }
  if (lost) {
    forget_number(*w.core, lost);
    settle(s, kAll);
  }
  emit_end(w.core, std::move(end));
  return keep;
}

// Waits on the main loop for the page to ring for room. Called with `socket_mu` held.
void watch_for_room(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream) {
  stream->watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, stream->fd,
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), on_room,
                                     new Watch{core, stream}, [](gpointer d) { delete static_cast<Watch*>(d); });
}

}  // namespace

bool socket_text(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, std::string_view text) {
  StreamState& s = *stream;
  std::uint32_t lost = 0;
  {
    std::lock_guard lock(s.socket_mu);
    if (s.fd < 0 && (!core->page_reads_streams || !open_socket(core, stream))) {
      // The way that needs no descriptor takes the stream from here on.
      s.way = StreamState::Way::kScripts;
      return false;
    }
    bool ok = true;
    s.wrote = true;
    if (!s.unsent.empty()) {
      s.unsent.append(text);
    } else {
      auto put = s.ring.write(text.data(), text.size());
      ok = put.has_value();
      if (ok && *put < text.size()) {
        s.unsent.assign(text.substr(*put));
        if (const Put more = put_unsent(s); more == Put::kWaitForRoom)
          watch_for_room(core, stream);
        else
          ok = more == Put::kAll;
      } else if (ok) {
        ok = ring_reader(s);
      }
    }
    if (!ok) {
      // The page's process has gone: what did not reach it never will.
      lost = s.number;
      drop_socket(s);
    }
  }
  if (lost) {
    forget_number(*core, lost);
    settle(s, kAll);
  }
  return true;
}

void socket_end(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, StreamState::End end) {
  StreamState& s = *stream;
  std::optional<StreamState::End> now;
  {
    std::lock_guard lock(s.socket_mu);
    s.ending = true;
    if (s.fd < 0) {
      now = std::move(end);
    } else {
      s.socket_end = std::move(end);
      // With text still waiting, the wait for room closes the socket once it is out. Closing it
      // wakes the page's reader, which then takes what is left in the ring.
      if (s.unsent.empty()) close_socket(s);
    }
  }
  emit_end(core, std::move(now));
}

bool on_stream_message(Core& core, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "streams-ready") == 0) {
    // A reader left from another version of the program (an update replaces the program only)
    // speaks another protocol, or none that it names: its page gets its streams as scripts.
    GVariant* params = webkit_user_message_get_parameters(message);
    const bool ours = params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT32) &&
                      g_variant_get_uint32(params) == ring::kStreamProtocol;
    if (!ours) {
      log::warn("the page's stream reader speaks another protocol: its streams go as scripts");
      return true;
    }
    if (!core.page_reads_streams.exchange(true)) log::info("the page reads event streams from sockets");
    return true;
  }
  if (g_strcmp0(name, "stream-ended") != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_UINT32)) return true;
  const std::uint32_t number = g_variant_get_uint32(params);
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(core.streams_mu);
    auto it = core.socket_streams.find(number);
    if (it == core.socket_streams.end()) return true;
    stream = std::move(it->second);
    core.socket_streams.erase(it);
  }
  std::optional<StreamState::End> end;
  {
    std::lock_guard lock(stream->socket_mu);
    // Only the end of the socket that carried the stream's last text lets the end event go.
    if (stream->number == number && stream->ending && stream->fd < 0) end = std::move(stream->socket_end), stream->socket_end.reset();
  }
  emit_end(core.self.lock(), std::move(end));
  return true;
}

void drop_stream_sockets(Core& core) {
  core.page_reads_streams = false;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> open;
  {
    std::lock_guard lock(core.streams_mu);
    open.swap(core.socket_streams);
  }
  const auto self = core.self.lock();
  for (auto& [number, stream] : open) {
    std::optional<StreamState::End> end;
    {
      std::lock_guard lock(stream->socket_mu);
      if (stream->number != number) continue;
      end = drop_socket(*stream);
    }
    settle(*stream, kAll);
    emit_end(self, std::move(end));
  }
  settle_all_streams(core);
}

}  // namespace lumox::desktop::shell
