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
// costs any text. The page answers each socket it is handed with whether its reader took it; one
// it did not take (its process could not have the descriptors) gives what its ring holds to the
// scripts way, which carries the stream's text and end from then on.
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
#include <optional>
#include <tuple>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/platform/gobject.hpp"
#include "lib/shell/core.hpp"
#include "lib/shell/flow_control.hpp"
#include "lib/shell/stream_state.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop::shell {

namespace {

// Wakes the page's reader when it waits for the doorbell. Called with `socket_mu` held; false when
// the page's process has gone.
bool ring_reader(StreamState& s) {
  if (!s.ring.reader_must_be_rung()) return true;
  const char bell = 0;
  for (;;) {
    const ssize_t n = ::send(s.fd.get(), &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The page's answer to a stream's socket and ring: taken by its reader, or not (it could not have
// the descriptors, or the page's process has no reader for them). Main thread.
void on_stream_answer(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream,
                      std::uint32_t number, bool taken);

struct Hand {
  std::shared_ptr<Core> core;
  std::shared_ptr<StreamState> stream;
  std::uint32_t number;
};

void on_hand_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Hand> hand(static_cast<Hand*>(data));
  platform::ErrorPtr error;
  const platform::ObjectPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  bool taken = false;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply.get());
    taken = g_strcmp0(webkit_user_message_get_name(reply.get()), "stream-taken") == 0 && params &&
            g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(params);
  }
  if (!taken) log::warn("stream socket not taken by the page: {}", error ? error.get()->message : "refused");
  on_stream_answer(hand->core, hand->stream, hand->number, taken);
}

// Gives the page's process the socket's other end and the ring's block (both owned by `fds`), and
// waits for its answer. Main thread.
// Whether every descriptor of `fds` can be duplicated now. WebKit duplicates each descriptor of a
// message as it sends it, and a message whose duplicate failed reaches the page's process broken,
// which ends that process; so the duplicates are tried first, and given back before the send.
// Streams are handed on the main thread, where the sessions that take descriptors start too.
bool can_duplicate(GUnixFDList* fds) {
#ifdef LUMOX_TEST_SEAMS
  // Test builds can have every stream's socket open but never reach the page, as when the
  // descriptors for the hand-over run out.
  if (const char* fail = std::getenv("LUMOX_TEST_STREAM_SOCKETS_FAIL"); fail && std::strcmp(fail, "hand") == 0) {
    log::warn("stream socket not handed to the page: {}", lumox::os_error_text(EMFILE));
    return false;
  }
#endif
  gint count = 0;
  const gint* each = g_unix_fd_list_peek_fds(fds, &count);
  std::vector<lumox::UniqueFd> tried;
  for (gint i = 0; i < count; ++i) {
    tried.emplace_back(::fcntl(each[i], F_DUPFD_CLOEXEC, 0));
    if (!tried.back()) {
      log::warn("stream socket not handed to the page: {}", lumox::os_error_text(errno));
      return false;
    }
  }
  return true;
}

void hand_to_page(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, std::uint32_t number,
                  platform::ObjectPtr<GUnixFDList> fds) {
  if (!core->view || !can_duplicate(fds.get())) return on_stream_answer(core, stream, number, false);
  // The message is floating: sending it takes it.
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      "stream", g_variant_new("(suhh)", stream->event.c_str(), number, 0, 1), fds.get());
  webkit_web_view_send_message_to_page(core->view, message, nullptr, on_hand_answered, new Hand{core, stream, number});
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
  if (!s.fd) {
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
  if (const char* fail = std::getenv("LUMOX_TEST_STREAM_SOCKETS_FAIL"); fail && std::strcmp(fail, "hand") != 0) {
    log::warn("no socket for the stream {}: {}", stream->event, lumox::os_error_text(EMFILE));
    return false;
  }
#endif
  auto ring = ring::Ring::create(flow::kRingBytes);
  if (!ring) {
    log::warn("no ring for the stream {}: {}", stream->event, ring.error().message);
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    log::warn("no socket for the stream {}: {}", stream->event, lumox::os_error_text(errno));
    return false;
  }
  lumox::UniqueFd ours(pair[0]);
  lumox::UniqueFd theirs(pair[1]);
  lumox::UniqueFd block = ring->take_file();
  // The list owns the page's ends from here; nothing is duplicated, so a descriptor limit met
  // later cannot part the stream from its page's ends.
  const int handed[2] = {theirs.release(), block.release()};
  platform::ObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(handed, 2));
  std::uint32_t number = 0;
  {
    std::lock_guard lock(core->streams_mu);
    number = core->next_socket++;
    core->socket_streams[number] = stream;
  }
  stream->fd = std::move(ours);
  stream->ring = std::move(*ring);
  stream->number = number;
  stream->taken = false;
  stream->wrote = true;
  if (!stream->idle_check)
    stream->idle_check =
        g_timeout_add_seconds_full(G_PRIORITY_LOW, kIdleCheckSeconds, on_idle_check, new Watch{core, stream},
                                   [](gpointer d) { delete static_cast<Watch*>(d); });
  struct Handing {
    Hand hand;
    platform::ObjectPtr<GUnixFDList> fds;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* h = static_cast<Handing*>(d);
        hand_to_page(h->hand.core, h->hand.stream, h->hand.number, std::move(h->fds));
        return G_SOURCE_REMOVE;
      },
      new Handing{{core, stream, number}, std::move(fds)}, [](gpointer d) { delete static_cast<Handing*>(d); });
  return true;
}

// Closes our end of the socket, and our mapping of the ring once the page has taken it. Called with
// `socket_mu` held.
void close_socket(StreamState& s) {
  s.fd.reset();
  if (s.taken) s.ring.reset();
}

// Forgets the socket after a failure or when the page's process has gone: what it had not taken is
// dropped (the caller settles all of the stream's text, since no page will take it in), and a
// pending end is emitted at once. Called with `socket_mu` held; gives the end to emit.
std::optional<StreamState::End> drop_socket(StreamState& s) {
  if (s.watch) g_source_remove(s.watch);
  s.watch = 0;
  close_socket(s);
  s.ring.reset();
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
    const Put put = take_bells(s.fd.get()) ? put_unsent(s) : Put::kLost;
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
  stream->watch =
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, stream->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                         on_room, new Watch{core, stream}, [](gpointer d) { delete static_cast<Watch*>(d); });
}

void on_stream_answer(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream,
                      std::uint32_t number, bool taken) {
  StreamState& s = *stream;
  {
    std::lock_guard lock(s.socket_mu);
    // A socket dropped meanwhile (the page's process went) or replaced has been dealt with.
    if (s.number != number || s.taken || !s.ring) return;
    if (taken) {
      s.taken = true;
      if (!s.fd) s.ring.reset();
      return;
    }
    // No reader will ever look at this ring: what it holds and what waited for room in it go to
    // the page as scripts, ahead of the stream's later text, and its end after them.
    std::string text(s.ring.capacity(), '\0');
    const std::size_t n = s.ring.read(text.data(), text.size()).value_or(0);
    text.resize(n);
    text += s.unsent;
    if (s.watch) g_source_remove(s.watch);
    s.watch = 0;
    s.fd.reset();
    s.ring.reset();
    s.unsent.clear();
    s.unsent.shrink_to_fit();
    s.way = StreamState::Way::kScripts;
    std::optional<StreamState::End> end;
    if (s.ending) end = std::move(s.socket_end), s.socket_end.reset();
    scripts_take_over(core, stream, text, std::move(end));
  }
  forget_number(*core, number);
}

}  // namespace

bool socket_text(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream, std::string_view text) {
  StreamState& s = *stream;
  std::uint32_t lost = 0;
  {
    std::lock_guard lock(s.socket_mu);
    // The page did not take this stream's socket: the scripts way has its text from then on.
    if (s.way == StreamState::Way::kScripts) return false;
    if (!s.fd && (!core->page_reads_streams || !open_socket(core, stream))) {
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
        if (const Put more = put_unsent(s); more == Put::kWaitForRoom) watch_for_room(core, stream);
        else ok = more == Put::kAll;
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
    if (s.way == StreamState::Way::kScripts) return scripts_take_over(core, stream, {}, std::move(end));
    if (!s.fd) {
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
    if (stream->number == number && stream->ending && !stream->fd)
      end = std::move(stream->socket_end), stream->socket_end.reset();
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
