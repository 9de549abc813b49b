// The shell's internals, shared by app.cpp, window.cpp and the built-in plug-ins. Not for
// feature code: that goes through AppHandle.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/shell/app.hpp"
#include "lib/shell/config.hpp"

namespace lumox::desktop::shell {

struct PageListener {
  std::uint64_t id;
  std::uint64_t handler;  // the page-side callback id
};

struct Core {
  Config config;
  std::vector<Plugin> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  CommandHandler handler;
  RunEventCallback on_event;
  bool automation = false;
  std::weak_ptr<Core> self;

  // Main thread only.
  GtkApplication* gapp = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ready = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  std::vector<std::string> argv;
  // A secret of this process that the bridge script carries in its closure: a message without it
  // did not come from our own script.
  std::string token;
  // Where the running executable was installed, read when the application was built.
  std::string executable_path;

  // Events: guarded by `events_mu`; any thread.
  std::mutex events_mu;
  std::deque<std::pair<std::string, nlohmann::json>> queue;
  bool flush_scheduled = false;
  std::map<std::string, std::vector<PageListener>> page_listeners;
  std::uint64_t next_listener = 1;
  std::multimap<std::string, std::function<void(const nlohmann::json&)>> native_listeners;

  // Event streams (streams.cpp): guarded by `streams_mu`; any thread. `streams` lists those with
  // something to deliver; at most flow::kScriptsCallsInFlight calls carrying stream text are with the
  // page at once, so new text is picked up in turn instead of queueing behind megabytes.
  std::mutex streams_mu;
  std::vector<std::shared_ptr<StreamState>> streams;
  bool streams_flush_scheduled = false;
  bool small_flush_scheduled = false;
  int streams_in_flight = 0;
  std::size_t streams_bytes_since_release = 0;  // stream text in calls since the heap was given back

  // Streams that the page reads from sockets of their own (stream_sockets.cpp). The page's process
  // says when it can (its stream reader is loaded); until then, and for streams that began before,
  // text goes in scripts. `socket_streams` (guarded by `streams_mu`) maps each open socket's number
  // to its stream, until the page answers that the socket ended.
  std::atomic<bool> page_reads_streams{false};
  // Every open stream by its event name (guarded by `streams_mu`), for the page's word of how much
  // of a stream's text it has taken in. Streams that have gone are pruned as new ones open.
  std::unordered_map<std::string, std::vector<std::weak_ptr<StreamState>>> named_streams;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> socket_streams;
  std::uint32_t next_socket = 1;

  AppHandle handle() { return AppHandle(self.lock()); }
};

// Window and webview (window.cpp), main thread.
void create_window(Core& core, const WindowConfig& cfg);
// The default application menu (app_menu.cpp), main thread: the application's actions, shortcuts
// and menu model once at start-up, and each window's actions and key order.
void install_app_menu(Core& core);
void add_window_menu(Core& core, GtkWidget* window);
// The exit sequence (app.cpp), main thread.
void begin_exit(Core& core, int code, bool restart);
// Answers one call from the page (app.cpp), main thread.
void dispatch_call(Core& core, const std::string& name, const nlohmann::json& args, const Reply& reply);
// Forgets the page's listeners when a new page is committed (app.cpp).
void clear_page_listeners(Core& core);
// The page-side targets of `event`: [callback id, listener id] pairs (app.cpp). Any thread.
nlohmann::json page_targets(Core& core, const std::string& event);
// The page's messages about its stream sockets (stream_sockets.cpp), main thread: "streams-ready"
// and "stream-ended". True when the message was one of them.
bool on_stream_message(Core& core, WebKitUserMessage* message);
// The page's process has gone: every stream socket with it (stream_sockets.cpp), main thread.
void drop_stream_sockets(Core& core);
// The page has taken in `units` of the text of the stream(s) named `event` (streams.cpp), main thread.
void acknowledge_stream(Core& core, const std::string& event, std::size_t units);
// The page is gone (a new document, or its process ended): whatever it had not taken in counts as
// taken in, since nothing will ever take it in now (streams.cpp), main thread.
void settle_all_streams(Core& core);
// Runs the native listeners of `event` (app.cpp), main thread.
void run_native_listeners(Core& core, const std::string& event, const nlohmann::json& payload);

}  // namespace lumox::desktop::shell
