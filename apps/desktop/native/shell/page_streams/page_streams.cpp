// The page's end of the window's event streams, loaded into the web process of the window.
//
// The window hands this process one socket per stream (a user message "stream" with the event name,
// the stream's number and the descriptor). The text is read here, on the page's own main loop, and
// given to the bridge's deliverStream(event, text), which runs the page's listeners of the event:
// the text never becomes script source, and no thread of the window stands between the session's
// reader and the page. Each read takes at most kReadBytes from one stream; every stream with
// something waiting is read in turn, so a few bytes of one stream never wait behind more than one
// piece of another. A stream that ends (its socket closed after all of its text) is answered with
// "stream-ended" and its number, so that the window sends the stream's last event after the text.
//
// Text is delivered only into a page of the application's own origin, given by the window when the
// process starts.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 256 * 1024;

std::string app_origin;

// The key under which a page keeps the script context of its main frame's current document.
constexpr char kPageScript[] = "lumox-page-script";

struct Stream {
  WebKitWebPage* page;
  std::string event;
  guint32 number;
  int fd;
  std::string held;  // the first bytes of a character that the last read cut off
};

bool is_app_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || app_origin.empty()) return false;
  const std::string_view u(uri);
  if (u.substr(0, app_origin.size()) != app_origin) return false;
  if (u.size() == app_origin.size()) return true;
  const char next = u[app_origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Gives `text` to the bridge of the page's main frame; dropped when the page is not ours or has no
// bridge (yet).
void deliver(WebKitWebPage* page, const std::string& event, std::string_view text) {
  if (text.empty() || !is_app_page(page)) return;
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kPageScript));
  if (!js) return;
  JSCValue* bridge = jsc_context_get_value(js, "__LUMOX_IPC__");
  if (jsc_value_is_object(bridge)) {
    JSCValue* fn = jsc_value_object_get_property(bridge, "deliverStream");
    if (jsc_value_is_function(fn)) {
      // The bytes are copied into the script string before this returns.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
      g_bytes_unref(bytes);
      JSCValue* result = jsc_value_function_call(fn, G_TYPE_STRING, event.c_str(), JSC_TYPE_VALUE, value, G_TYPE_NONE);
      if (result) g_object_unref(result);
      g_object_unref(value);
    }
    g_object_unref(fn);
  }
  g_object_unref(bridge);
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
  if (!s->held.empty()) deliver(s->page, s->event, s->held);
  WebKitUserMessage* message = webkit_user_message_new("stream-ended", g_variant_new_uint32(s->number));
  webkit_web_page_send_message_to_view(s->page, message, nullptr, nullptr, nullptr);
  ::close(s->fd);
  g_object_unref(s->page);
  delete s;
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  static std::vector<char> buffer(kReadBytes + 4);
  const std::size_t have = s->held.size();
  std::memcpy(buffer.data(), s->held.data(), have);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data() + have, kReadBytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    ended(s);
    return G_SOURCE_REMOVE;
  }
  const std::size_t total = have + static_cast<std::size_t>(n);
  const std::size_t whole = whole_prefix(buffer.data(), total);
  s->held.assign(buffer.data() + whole, total - whole);
  deliver(s->page, s->event, std::string_view(buffer.data(), whole));
  return G_SOURCE_CONTINUE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "stream") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(suh)"))) return TRUE;
  const char* event = nullptr;
  guint32 number = 0;
  gint32 index = 0;
  g_variant_get(params, "(&suh)", &event, &number, &index);
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fd < 0) return TRUE;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto* s = new Stream{WEBKIT_WEB_PAGE(g_object_ref(page)), event, number, fd, {}};
  g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, s);
  return TRUE;
}

// Each new document of a page's main frame has a script context of its own: the page keeps the
// current one.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kPageScript, webkit_frame_get_js_context_for_script_world(frame, world),
                         g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  // Tells the window that this page reads its streams from sockets.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("streams-ready", nullptr), nullptr, nullptr,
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
