// Our small webview application shell over GtkApplication + WebKitGTK: builder with plug-ins,
// managed state by type, the setup hook, run events, the command bridge and events to the page.
//
// Threads: GTK and WebKit are touched only on the main thread. AppHandle's emit(), exit(),
// restart(), spawn() and state<T>() may be called from any thread; everything else on the main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/shell/reply.hpp"
#include "lumox/result.hpp"

namespace lumox::desktop::shell {

struct Core;    // the shell's internals (app.cpp)
struct Config;  // what the shell is built from (config.hpp)

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int code = 0;  // the exit status, for ExitRequested and Exit
};

struct StreamState;  // streams.cpp

// A stream of text events under one name, such as a terminal session's output. Pieces pushed back
// to back may reach the page joined, or cut elsewhere (never inside a character), into events of
// the same name; streams take turns, so a few bytes never wait behind another stream's flood. The
// page's process reads each stream from a socket of its own when it can; otherwise the text goes in
// scripts. Either way the page says how much of the text its listeners have taken in (a listener
// that returns a promise takes a piece in when the promise settles), and only that counts as
// delivered. Text that no page listens to is dropped and counts as delivered. Stream events reach
// page listeners only, not native ones.
class EventStream {
 public:
  EventStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // Appends well-formed UTF-8 text to the stream. Any thread; the calls of one stream must not
  // overlap.
  void text(std::string_view piece);
  // Ends the stream with one event of its own, delivered after all of the stream's text (and to
  // native listeners as well). Any thread; nothing may be pushed afterwards.
  void end(std::string_view event, nlohmann::json payload);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> state_;
};

// A cheap, copyable handle to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Emits an event with a JSON payload to the page's listeners and to native listeners. Any
  // thread. Fails when the name breaks the event-name rule; then nothing is delivered. Events
  // from one thread arrive in the order they were emitted.
  lumox::Result<void> emit(std::string_view event, nlohmann::json payload) const;

  // Opens a stream of text events named `event` (see EventStream). `delivered` is called with the
  // length of text as the page counts it (UTF-16 code units, lumox/utf16_length.hpp) once the page
  // has taken it in or it was dropped, on the main thread or on the pushing thread (for a stream
  // whose name breaks the event-name rule, of which nothing is ever delivered, and for text the
  // page's process has gone without).
  std::unique_ptr<EventStream> open_stream(std::string event, std::function<void(std::size_t units)> delivered) const;

  // Subscribes a native listener; it runs on the main thread with the payload. Never removed.
  void listen(std::string event, std::function<void(const nlohmann::json& payload)> listener) const;

  // Runs the exit sequence (exit-requested, then exit events) and ends the process with `code`.
  // Any thread.
  void exit(int code) const;
  // Runs the exit sequence, then starts the program anew in this process. Any thread.
  void restart() const;

  // Sends one message to a channel the page passed as a command argument (the page-side callback
  // id). Messages to one channel arrive in the order they were sent. Any thread.
  void send_channel(std::uint64_t channel, nlohmann::json message) const;

  // The path this program was started from, read once at start-up: after an update has replaced
  // the file, /proc/self/exe names the old, deleted one.
  const std::string& executable_path() const;
  // The process's command line, the program's name first. Known once run() has started.
  const std::vector<std::string>& arguments() const;

  // Runs `task` on the desktop's worker pool (platform/worker_pool.hpp). Any thread.
  void spawn(std::function<void()> task) const;

  // Managed state registered with Builder::manage. Any thread; the state object guards itself.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_ptr(typeid(T)));
  }

  // Opens a URL with the system's default application (xdg-open), when its scheme is http,
  // https, mailto or tel. Any thread.
  lumox::Result<void> open_url(std::string_view url) const;

  Core& core() const { return *core_; }

 private:
  void* state_ptr(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// Handles the program's own commands (names without the "plugin:" prefix). Returns false when
// the name is not one of them, without touching `reply`; the shell then answers
// "Command <name> not found". Called on the main thread; long work goes to app.spawn().
using CommandHandler =
    std::function<bool(const AppHandle& app, const std::string& name, const nlohmann::json& args, Reply reply)>;

// Handles "plugin:<name>|<command>" for one plug-in. Returns false for a command the plug-in does
// not have.
using PluginCommandHandler =
    std::function<bool(const AppHandle& app, const std::string& command, const nlohmann::json& args, Reply reply)>;

// Everything a plug-in adds to the shell, the shell's own plug-ins ("event", "window", "app",
// "resources") included. Every member may be empty.
struct Plugin {
  std::string name;
  std::vector<std::string> page_scripts;  // added to every page, in order, at document start
  PluginCommandHandler command;
  std::function<void(const AppHandle&)> init;  // called when the application is built
  // Called on the main thread with the arguments of a second launch (without the program's name),
  // which hands them over to this, the first instance.
  std::function<void(const AppHandle&, const std::vector<std::string>& args)> remote_args;
  // What a page listener of `event` is given as soon as it subscribes: payloads of what happened
  // before any page could listen. Main thread.
  std::function<std::vector<nlohmann::json>(const AppHandle&, const std::string& event)> page_listen;
};

using SetupHook = std::function<void(const AppHandle&)>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;

class App;

class Builder {
 public:
  // Starts with the shell's own plug-ins; those added by plugin() come after them, and a call
  // "plugin:<name>|…" goes to the first one of that name.
  Builder();
  Builder& plugin(Plugin p);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::move(state)));
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Lets WebKitWebDriver control the window (an explicit command-line flag turns it on).
  Builder& automation(bool on);

  // Builds the application from its configuration; plug-ins are initialised here.
  lumox::Result<App> build(Config config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<Core> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the main thread with the process's arguments. Returns the exit status
  // (the caller ends the process with it); a restart never returns.
  int run(int argc, char** argv, RunEventCallback on_event);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lumox::desktop::shell
