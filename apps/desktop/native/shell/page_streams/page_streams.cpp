// The page's end of the window's event streams, loaded into the web process of the window.
//
// The window hands this process a ring and a doorbell socket per stream (a user message "stream"
// with the event name, the stream's number and the two descriptors; stream_ring.hpp). The text is
// read here, on the page's own main loop, and given to the bridge's deliverStream(event, text),
// which runs the page's listeners of the event: the text never becomes script source, and no
// thread of the window stands between the session's reader and the page. Each turn takes what a
// stream's ring holds, up to kReadBytes; every stream with something waiting is read in turn, so a
// few bytes of one stream never wait behind more than one piece of another. A stream that is
// producing a lot waits while the page's own work is ready (see kBusyPriority), which includes a
// terminal widget still parsing what it was given. How much a stream may have with the page is
// the window's business: it stops reading a session's terminal while the page's listeners have not
// taken in enough of what it has sent. The reader waits for the doorbell only once its ring is
// empty, so while a stream keeps coming nobody rings.
// A stream that ends (its socket closed after all of its text) is answered with "stream-ended" and
// its number once its ring is empty, so that the window sends the stream's last event after the
// text.
//
// Text is delivered only into a page of the application's own origin, given by the window when the
// process starts.
//
// Every piece of text becomes a string of the page's, garbage once the terminal widget has parsed
// it, and the engine's collector may leave hundreds of megabytes of it in the process long after a
// flood has ended (its timers follow allocation, and a quiet page allocates nothing). So once a lot
// of text has come (kCollectAfter) and the streams have been quiet for kSettle, this process asks
// for one full collection of the page's heap and gives the allocator's free pages back.
#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/gobject.hpp"
#include "lib/shell/flow_control.hpp"
#include "lib/shell/stream_ring.hpp"
#include "lumox/unique_fd.hpp"

namespace {

namespace ring = lumox::desktop::shell::ring;
using lumox::desktop::platform::ObjectPtr;
using lumox::desktop::platform::ref_object;

// The most one turn of the main loop takes from one stream, and the read that marks a stream
// producing a lot (lib/shell/flow_control.hpp).
constexpr std::size_t kReadBytes = lumox::desktop::flow::kPageReadBytes;
constexpr std::size_t kBusyAfter = lumox::desktop::flow::kPageBusyAfter;

// The main loop's order: a stream that is producing a lot (its last read brought kBusyAfter bytes
// or more) waits while the page's own work is ready (the answers to its commands, its timers, its
// painting and its garbage collector's timers all run at lower priorities than the main loop's
// default), and a stream with a few bytes (a key's echo) goes first. At the default priority a
// stream that never runs dry would hold all of that off until it did.
constexpr gint kBusyPriority = G_PRIORITY_DEFAULT_IDLE;

std::string app_origin;

// How much text since the last collection makes one worth its pause, and how long the streams must
// have been quiet: the widgets have parsed what they were given by then (the window sends no more
// than a widget is behind by), and a collection never lands in the middle of a flood.
constexpr std::size_t kCollectAfter = 8u << 20;
constexpr gint64 kSettleMs = 2000;

std::size_t delivered_since_collection = 0;
gint64 last_delivery_us = 0;  // g_get_monotonic_time() of the last text delivered
guint settle_timer = 0;

// The key under which a page keeps the script side of its main frame's current document.
constexpr char kPageScript[] = "lumox-page-script";

// Decodes the first `n` bytes of the document's read buffer in one step (the text is whole UTF-8
// characters) and gives the text to the bridge's deliverStream, when there is one. Reads land in
// the script's own ArrayBuffer (a block of memory from outside cannot be one), and the page's
// TextDecoder makes the string from there: a string made here from the bytes instead would be
// decoded into one string and then copied whole into another for the page.
constexpr char kTakeScript[] = R"JS((() => {
  const buffer = new ArrayBuffer(@SIZE@);
  const bytes = new Uint8Array(buffer);
  const decoder = new TextDecoder();
  return [buffer, (event, n) => {
    const ipc = window.__LUMOX_IPC__;
    if (ipc && typeof ipc.deliverStream === 'function') ipc.deliverStream(event, decoder.decode(bytes.subarray(0, n)));
  }];
})())JS";

// A read may add a character's first bytes from the read before: room for them after kReadBytes.
constexpr std::size_t kBufferBytes = kReadBytes + 4;

// The script side of a document: its context, its read buffer and the function that delivers from
// it. The buffer's bytes are looked up again on every turn that fills it: the engine may move them
// between calls into it.
struct PageScript {
  ObjectPtr<JSCContext> js;
  ObjectPtr<JSCValue> buffer;
  ObjectPtr<JSCValue> take;

  // The buffer's bytes for this turn, or null when the document has none to give.
  char* data() const {
    if (!buffer) return nullptr;
    gsize size = 0;
    void* bytes = jsc_value_array_buffer_get_data(buffer.get(), &size);
    return bytes && size == kBufferBytes ? static_cast<char*>(bytes) : nullptr;
  }
};

void free_page_script(gpointer data) { delete static_cast<PageScript*>(data); }

PageScript* page_script_for(JSCContext* js) {
  auto* p = new PageScript{ObjectPtr<JSCContext>(js), {}, {}};
  std::string source = kTakeScript;
  source.replace(source.find("@SIZE@"), 6, std::to_string(kBufferBytes));
  ObjectPtr<JSCValue> pair(jsc_context_evaluate(js, source.c_str(), static_cast<gssize>(source.size())));
  if (pair && jsc_value_is_array(pair.get())) {
    ObjectPtr<JSCValue> buffer(jsc_value_object_get_property_at_index(pair.get(), 0));
    ObjectPtr<JSCValue> take(jsc_value_object_get_property_at_index(pair.get(), 1));
    if (jsc_value_is_array_buffer(buffer.get()) && jsc_value_is_function(take.get())) {
      p->buffer = std::move(buffer);
      p->take = std::move(take);
      if (!p->data()) p->take.reset();
    }
  }
  // A failure here leaves an exception in the context; the page must not see it later.
  jsc_context_clear_exception(js);
  return p;
}

struct Stream {
  ObjectPtr<WebKitWebPage> page;
  std::string event;
  guint32 number;
  lumox::UniqueFd fd;  // the doorbell
  ring::Ring ring;
  std::string held;     // the first bytes of a character that the last read cut off
  bool closed = false;  // the window has closed its end: what is in the ring is the last text
};

gboolean on_readable(gint fd, GIOCondition, gpointer data);

void watch(Stream* s, gint priority) {
  g_unix_fd_add_full(priority, s->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, s,
                     nullptr);
}

// Takes the bells on the socket; notes when the window's end is closed.
void take_bells(Stream* s) {
  char bells[256];
  for (;;) {
    const ssize_t n = ::recv(s->fd.get(), bells, sizeof bells, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) s->closed = true;
    return;
  }
}

// Tells the window there is room in the ring when it waits for some.
void ring_writer(Stream* s) {
  if (!s->ring.writer_must_be_rung()) return;
  const char bell = 0;
  ssize_t n;
  do {
    n = ::send(s->fd.get(), &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

bool is_app_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || app_origin.empty()) return false;
  const std::string_view u(uri);
  if (u.substr(0, app_origin.size()) != app_origin) return false;
  if (u.size() == app_origin.size()) return true;
  const char next = u[app_origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// The script side of the page's current document when the page is ours and it can take text; text
// for any other page is dropped.
PageScript* app_script(WebKitWebPage* page) {
  if (!is_app_page(page)) return nullptr;
  auto* p = static_cast<PageScript*>(g_object_get_data(G_OBJECT(page), kPageScript));
  return p && p->take ? p : nullptr;
}

// The engine's full, synchronous collection: exported by JavaScriptCore but not in its public
// headers, so it is looked up, and without it the engine's own collector stays in charge.
using FullCollection = void (*)(JSContextRef);
FullCollection full_collection() {
  static const auto found =
      reinterpret_cast<FullCollection>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  return found;
}

WebKitWebPage* last_page = nullptr;  // the page text was last delivered to (a weak pointer)

gboolean collect_when_settled(gpointer) {
  settle_timer = 0;
  // Text that came since the timer was set puts the collection off by what is left of its spell.
  const gint64 quiet_ms = (g_get_monotonic_time() - last_delivery_us) / 1000;
  if (quiet_ms < kSettleMs) {
    settle_timer = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(kSettleMs - quiet_ms), collect_when_settled,
                                      nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }
  delivered_since_collection = 0;
  if (!last_page || !is_app_page(last_page)) return G_SOURCE_REMOVE;
  // The engine's older frame calls are the only way to the page's script context from here.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(last_page);
  JSGlobalContextRef global = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (global && full_collection()) full_collection()(global);
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void forget_page(gpointer, GObject* page) {
  if (last_page == reinterpret_cast<WebKitWebPage*>(page)) last_page = nullptr;
}

// Counts text toward the next collection and puts it off until the streams are quiet again.
void note_delivered(WebKitWebPage* page, std::size_t n) {
  if (page != last_page) {
    if (last_page) g_object_weak_unref(G_OBJECT(last_page), forget_page, nullptr);
    last_page = page;
    g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
  }
  delivered_since_collection += n;
  last_delivery_us = g_get_monotonic_time();
  // One timer, set once: a flood only notes the time of its last text, and the timer looks at it.
  if (delivered_since_collection >= kCollectAfter && !settle_timer)
    settle_timer =
        g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(kSettleMs), collect_when_settled, nullptr, nullptr);
}

// Gives the first `n` bytes of the document's read buffer to the page.
void deliver(PageScript* p, WebKitWebPage* page, const std::string& event, std::size_t n) {
  if (n == 0) return;
  ObjectPtr<JSCValue> result(jsc_value_function_call(p->take.get(), G_TYPE_STRING, event.c_str(), G_TYPE_UINT,
                                                     static_cast<guint>(n), G_TYPE_NONE));
  note_delivered(page, n);
}

// The length of the longest prefix of well-formed UTF-8 `p[0, n)` that ends on a whole character.
std::size_t whole_prefix(const char* p, std::size_t n) {
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(p[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

void ended(Stream* s) {
  if (PageScript* p = app_script(s->page.get()); p && !s->held.empty()) {
    if (char* data = p->data()) {
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not text
      std::memcpy(data, s->held.data(), s->held.size());
      deliver(p, s->page.get(), s->event, s->held.size());
    }
  }
  WebKitUserMessage* message = webkit_user_message_new("stream-ended", g_variant_new_uint32(s->number));
  webkit_web_page_send_message_to_view(s->page.get(), message, nullptr, nullptr, nullptr);
  delete s;
}

gboolean on_readable(gint, GIOCondition condition, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  GSource* self = g_main_current_source();
  // A turn that comes because more was waiting in the ring finds no bell: only the socket's own
  // news is read from it.
  if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) take_bells(s);
  // Text for a page that cannot take it is read all the same, and dropped.
  static std::vector<char> elsewhere(kBufferBytes);
  PageScript* p = app_script(s->page.get());
  char* page_bytes = p ? p->data() : nullptr;
  if (!page_bytes) p = nullptr;
  char* buffer = page_bytes ? page_bytes : elsewhere.data();
  const std::size_t have = s->held.size();
  std::memcpy(buffer, s->held.data(), have);  // NOLINT(bugprone-not-null-terminated-result): bytes, not text
  const auto n = s->ring.read(buffer + have, kReadBytes);
  if (!n) {
    // A ring whose positions make no sense: the stream ends here.
    s->held.clear();
    ended(s);
    return G_SOURCE_REMOVE;
  }
  if (*n > 0) {
    ring_writer(s);
    const std::size_t total = have + *n;
    const std::size_t whole = whole_prefix(buffer, total);
    s->held.assign(buffer + whole, total - whole);
    if (p) deliver(p, s->page.get(), s->event, whole);
  }
  // A stream that is producing a lot is read behind the page's own work.
  const gint priority = *n >= kBusyAfter ? kBusyPriority : G_PRIORITY_DEFAULT;
  if (g_source_get_priority(self) != priority) g_source_set_priority(self, priority);
  if (*n < kReadBytes) {
    // The ring was emptied: wait for the doorbell unless more came meanwhile, and end the stream
    // once the window has closed its end and nothing is left.
    if (s->closed && s->ring.reader_waits()) {
      ended(s);
      return G_SOURCE_REMOVE;
    }
    if (!s->closed && s->ring.reader_waits()) {
      g_source_set_ready_time(self, -1);
      return G_SOURCE_CONTINUE;
    }
  }
  // More is waiting: this source is ready again at once.
  g_source_set_ready_time(self, 0);
  return G_SOURCE_CONTINUE;
}

// Tells the window whether this process took a stream's socket and ring: when it did not, the
// window sends that stream's text as scripts instead, so that it is never lost on the way.
void answer(WebKitUserMessage* message, bool taken) {
  webkit_user_message_send_reply(message, webkit_user_message_new("stream-taken", g_variant_new_boolean(taken)));
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "stream") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(suhh)"))) {
    answer(message, false);
    return TRUE;
  }
  const char* event = nullptr;
  guint32 number = 0;
  gint32 index = 0;
  gint32 block_index = 0;
  g_variant_get(params, "(&suhh)", &event, &number, &index, &block_index);
  lumox::UniqueFd fd(g_unix_fd_list_get(fds, index, nullptr));
  lumox::UniqueFd block(g_unix_fd_list_get(fds, block_index, nullptr));
  const int flags = fd ? ::fcntl(fd.get(), F_GETFL) : -1;
  if (!fd || !block || flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    answer(message, false);
    return TRUE;
  }
  auto ring = ring::Ring::map(block.get());
  if (!ring) {
    answer(message, false);
    return TRUE;
  }
  watch(new Stream{ref_object(page), event, number, std::move(fd), std::move(*ring), {}}, G_PRIORITY_DEFAULT);
  answer(message, true);
  return TRUE;
}

// Each new document of a page's main frame has a script context of its own: the page keeps the
// current one.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kPageScript,
                         page_script_for(webkit_frame_get_js_context_for_script_world(frame, world)), free_page_script);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  // Tells the window that this page reads its streams, and in which protocol.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("streams-ready", g_variant_new_uint32(ring::kStreamProtocol)), nullptr, nullptr,
      nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* origin = const_cast<GVariant*>(data);
  if (origin && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) app_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
