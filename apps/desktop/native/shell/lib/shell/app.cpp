/*
 * The shell's application core. Builder gathers plug-ins, managed state, a setup hook and a
 * command handler into one shared Core; build checks the config, and App::run drives a
 * GtkApplication whose startup and command-line signals create the windows and pass on the
 * arguments of later launches. Events emitted on any thread are queued under events_mu and flushed
 * on the main loop by a single idle source. The flush reaches native listeners first, then page
 * listeners through a script evaluated in the web view. Page calls enter through dispatch_call,
 * and exit and restart both pass through begin_exit, after which run may re-execute the program.
 */
#include "lib/shell/app.hpp"

#include <algorithm>
#include <climits>

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/platform/gobject.hpp"
#include "lib/platform/worker_pool.hpp"
#include "lib/shell/core.hpp"
#include "lib/shell/events.hpp"
#include "lib/shell/open.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop::shell {
namespace {

using nlohmann::json;

// Four 32-bit random values, each padded to eight hex digits (0x1a2b becomes "00001a2b"), give a
// 32-character token.
std::string random_token() {
  std::string t;
  for (int i = 0; i < 4; ++i) t += fmt::format("{:08x}", g_random_int());
  return t;
}

}  // namespace

// Listeners are copied out under the lock and called after it is released, so a listener may
// itself call listen or emit, which take events_mu. A listener throwing std::exception is logged
// and the rest still run.
void run_native_listeners(Core& core, const std::string& event, const json& payload) {
  std::vector<std::function<void(const json&)>> fns;
  {
    std::lock_guard lock(core.events_mu);
    auto [a, b] = core.native_listeners.equal_range(event);
    for (auto it = a; it != b; ++it) fns.push_back(it->second);
  }
  for (auto& fn : fns) {
    try {
      fn(payload);
    } catch (const std::exception& e) {
      log::error("listener of {} failed: {}", event, e.what());
    }
  }
}

// Gives one [handler, id] pair per page listener of the event, or an empty array when there is
// none, copied under the lock so a concurrent unlisten cannot change it midway.
json page_targets(Core& core, const std::string& event) {
  json targets = json::array();
  std::lock_guard lock(core.events_mu);
  auto it = core.page_listeners.find(event);
  if (it != core.page_listeners.end())
    for (const auto& l : it->second) targets.push_back(json::array({l.handler, l.id}));
  return targets;
}

namespace {

// Nothing is sent without a view or with an empty batch, so items flushed before the window exists
// never reach the page. The replace handler turns invalid UTF-8 into U+FFFD instead of throwing,
// and the script checks for the bridge object before calling it.
void evaluate(Core& core, const json& items) {
  if (!core.view || items.empty()) return;
  std::string script = "window.__LUMOX_IPC__&&window.__LUMOX_IPC__.deliver(" +
                       items.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(core.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The queue is swapped out and flush_scheduled cleared under one lock, so an emit arriving during
// this flush schedules a new source rather than being lost. Only events with page listeners count
// toward a batch: if kEventBatch were 3, seven such events would go out in calls of 3, 3 and 1.
gboolean flush_events(gpointer data) {
  auto& core = **static_cast<std::shared_ptr<Core>*>(data);
  std::deque<std::pair<std::string, json>> batch;
  {
    std::lock_guard lock(core.events_mu);
    batch.swap(core.queue);
    core.flush_scheduled = false;
  }
  json items = json::array();
  std::size_t events_in_call = 0;
  for (auto& [event, payload] : batch) {
    run_native_listeners(core, event, payload);
    json targets = page_targets(core, event);
    if (targets.empty()) continue;
    for (const auto& t : targets)
      items.push_back(json::array({t[0], json{{"event", event}, {"id", t[1]}, {"payload", payload}}}));
    if (++events_in_call == kEventBatch) {
      evaluate(core, items);
      items = json::array();
      events_in_call = 0;
    }
  }
  evaluate(core, items);
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source added by emit; it drops the extra reference that kept Core
// alive until the flush ran.
void free_core_ref(gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); }

// Runs `fn` on the main thread soon, keeping the core alive until then.
void on_main(const std::shared_ptr<Core>& core, std::function<void(Core&)> fn) {
  struct Call {
    std::shared_ptr<Core> core;
    std::function<void(Core&)> fn;
  };
  // The Call keeps a shared_ptr to the core, runs once because the callback returns
  // G_SOURCE_REMOVE, and is deleted by the destroy notify.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* c = static_cast<Call*>(d);
        c->fn(*c->core);
        return G_SOURCE_REMOVE;
      },
      new Call{core, std::move(fn)}, [](gpointer d) { delete static_cast<Call*>(d); });
}

// Returns true for listen, unlisten and emit once it has replied, and false for anything else so
// that dispatch_call reports the command as not found. The `reply.reject(...), true` form rejects
// and then returns true.
bool event_command(Core& core, const std::string& cmd, const json& args, const Reply& reply) {
  if (cmd == "listen") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return reply.reject("invalid args `event` for command `listen`: expected a string"), true;
    if (!args.contains("handler") || !args["handler"].is_number_unsigned())
      return reply.reject("invalid args `handler` for command `listen`: expected a callback id"), true;
    std::string event = args["event"];
    if (!valid_event_name(event)) return reply.reject(fmt::format("invalid event name: {}", event)), true;
    std::uint64_t id;
    const auto handler = args["handler"].get<std::uint64_t>();
    {
      std::lock_guard lock(core.events_mu);
      // All events share one id counter, so ids are unique across events, but unlisten still needs
      // the event name to find its entry.
      id = core.next_listener++;
      core.page_listeners[event].push_back(PageListener{id, handler});
    }
    // The id is resolved before replaying earlier events, which go only to this new handler.
    reply.resolve(id);
    // What happened before anyone could listen (the link the program was started with) is given
    // to each new listener, in the form and order of the events it stands for.
    json items = json::array();
    AppHandle h = core.handle();
    for (const auto& p : core.plugins) {
      if (!p.page_listen) continue;
      for (auto& payload : p.page_listen(h, event))
        items.push_back(json::array({handler, json{{"event", event}, {"id", id}, {"payload", std::move(payload)}}}));
    }
    evaluate(core, items);
    return true;
  }
  // An unknown event or id still resolves. An event's entry is erased with its last listener, so
  // page_targets then finds nothing.
  if (cmd == "unlisten") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains("eventId") ||
        !args["eventId"].is_number_unsigned())
      return reply.reject("invalid args for command `unlisten`: expected `event` and `eventId`"), true;
    std::string event = args["event"];
    auto id = args["eventId"].get<std::uint64_t>();
    {
      std::lock_guard lock(core.events_mu);
      auto it = core.page_listeners.find(event);
      if (it != core.page_listeners.end()) {
        std::erase_if(it->second, [&](const PageListener& l) { return l.id == id; });
        if (it->second.empty()) core.page_listeners.erase(it);
      }
    }
    reply.resolve(nullptr);
    return true;
  }
  if (cmd == "emit") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return reply.reject("invalid args `event` for command `emit`: expected a string"), true;
    // Page emits share the native queue, so native listeners see them too. A missing payload
    // becomes null, and an invalid name is rejected with emit's own message.
    auto r = core.handle().emit(args["event"].get<std::string>(), args.value("payload", json()));
    if (!r) reply.reject(r.error().message);
    else reply.resolve(nullptr);
    return true;
  }
  return false;
}

// Without a window, every command is rejected, known or not. Sizes are in device pixels, meaning
// the logical size times the scale factor: an 800×600 view at scale 2 reports 1600×1200.
// outer_size measures the window and inner_size the web view's allocation.
bool window_command(Core& core, const std::string& cmd, const Reply& reply) {
  if (!core.window) return reply.reject("window not found"), true;
  GtkWindow* w = GTK_WINDOW(core.window);
  int scale = gtk_widget_get_scale_factor(core.window);
  if (cmd == "title") return reply.resolve(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""), true;
  if (cmd == "is_resizable") return reply.resolve(static_cast<bool>(gtk_window_get_resizable(w))), true;
  if (cmd == "scale_factor") return reply.resolve(static_cast<double>(scale)), true;
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    if (cmd == "outer_size") {
      gtk_window_get_size(w, &width, &height);
    } else {
      width = gtk_widget_get_allocated_width(GTK_WIDGET(core.view));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(core.view));
    }
    return reply.resolve(json{{"width", width * scale}, {"height", height * scale}}), true;
  }
  return false;
}

bool app_command(Core& core, const std::string& cmd, const Reply& reply) {
  if (cmd == "name") return reply.resolve(core.config.name), true;
  if (cmd == "version") return reply.resolve(core.config.version), true;
  if (cmd == "identifier") return reply.resolve(core.config.identifier), true;
  return false;
}

// The shell's own plug-ins: page events, the window's properties and the application's names.
std::vector<Plugin> builtin_plugins() {
  std::vector<Plugin> plugins(4);
  plugins[0].name = "event";
  plugins[0].command = [](const AppHandle& app, const std::string& cmd, const json& args, const Reply& reply) {
    return event_command(app.core(), cmd, args, reply);
  };
  plugins[1].name = "window";
  plugins[1].command = [](const AppHandle& app, const std::string& cmd, const json&, const Reply& reply) {
    return window_command(app.core(), cmd, reply);
  };
  plugins[2].name = "app";
  plugins[2].command = [](const AppHandle& app, const std::string& cmd, const json&, const Reply& reply) {
    return app_command(app.core(), cmd, reply);
  };
  // The page closes resources it was handed; this program hands out none.
  plugins[3].name = "resources";
  // Only close is recognised, and it resolves with null. Any other command falls through to "not
  // found".
  plugins[3].command = [](const AppHandle&, const std::string& cmd, const json&, const Reply& reply) {
    return cmd == "close" && (reply.resolve(nullptr), true);
  };
  return plugins;
}

// Returning G_SOURCE_CONTINUE keeps the handler installed. A repeated signal reaches begin_exit
// again, which returns at once because exiting is already set.
gboolean on_unix_signal(gpointer data) {
  auto& core = *static_cast<Core*>(data);
  log::info("exit requested by signal");
  begin_exit(core, 0, false);
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // The normal exit sequence also runs on these, so the daemon we started is not left behind.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_unix_signal, core);
  install_app_menu(*core);
}

// ready is set first, so the guard in on_command_line runs this only once. Windows are created
// before the setup hook so it can see them, and a failing hook is logged without stopping the
// Ready event.
void on_ready(Core& core) {
  core.ready = true;
  for (const auto& w : core.config.windows) create_window(core, w);
  AppHandle h = core.handle();
  if (core.setup) {
    try {
      core.setup(h);
    } catch (const std::exception& e) {
      log::error("setup hook failed: {}", e.what());
    }
  }
  if (core.on_event) core.on_event(h, RunEvent{RunEventKind::Ready, 0});
}

// The local command line of the primary instance triggers on_ready once. A remote one passes its
// arguments, without argv[0], to every plug-in that has remote_args.
int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!core.ready) on_ready(core);
    return 0;
  }
  // A second launch: hand its arguments to the deep-link plug-in of this, the first instance.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  AppHandle h = core.handle();
  for (const auto& p : core.plugins)
    if (p.remote_args) p.remote_args(h, args);
  // Launching the program again brings its one window forward.
  if (core.window) gtk_window_present(GTK_WINDOW(core.window));
  return 0;
}

// When this fails, run adds G_APPLICATION_NON_UNIQUE so GApplication runs without registering a
// unique name.
bool session_bus_reachable() {
  platform::ErrorPtr err;
  platform::ObjectPtr<GDBusConnection> c(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!c) {
    log::warn("no session bus, so no single-instance hand-off: {}", err ? err.get()->message : "unknown error");
    return false;
  }
  return true;
}

}  // namespace

// Only page listeners are dropped; native listeners registered through listen stay.
void clear_page_listeners(Core& core) {
  std::lock_guard lock(core.events_mu);
  core.page_listeners.clear();
}

// The exiting flag makes repeat calls no-ops. The code and restart flag are stored for run to read
// once the loop ends. ExitRequested and Exit are delivered back to back, and nothing here lets a
// callback cancel the quit.
void begin_exit(Core& core, int code, bool restart) {
  if (core.exiting) return;
  core.exiting = true;
  core.exit_code = code;
  core.restart = restart;
  AppHandle h = core.handle();
  log::debug("exit requested with status {}", code);
  if (core.on_event) core.on_event(h, RunEvent{RunEventKind::ExitRequested, code});
  log::debug("exiting with status {}", code);
  if (core.on_event) core.on_event(h, RunEvent{RunEventKind::Exit, code});
  if (core.gapp) g_application_quit(G_APPLICATION(core.gapp));
}

// A name like "plugin:event|listen" selects plug-in "event" and command "listen", and the
// authorizer is asked with the full name and "main". The first plug-in with a matching name wins.
// Any std::exception from a handler becomes a rejection carrying its what() text.
void dispatch_call(Core& core, const std::string& name, const json& args, const Reply& reply) {
  AppHandle h = core.handle();
  try {
    if (name.rfind("plugin:", 0) == 0) {
      auto rest = std::string_view(name).substr(7);
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) return void(reply.reject(fmt::format("Command {} not found", name)));
      std::string plugin(rest.substr(0, bar));
      std::string cmd(rest.substr(bar + 1));
      if (core.config.authorizer) {
        auto allowed = core.config.authorizer->authorize(name, "main");
        if (!allowed) return void(reply.reject(allowed.error().message));
      }
      auto p = std::find_if(core.plugins.begin(), core.plugins.end(),
                            [&](const Plugin& candidate) { return candidate.name == plugin; });
      if (p == core.plugins.end()) return void(reply.reject(fmt::format("plugin {} not found", plugin)));
      bool handled = p->command && p->command(h, cmd, args, reply);
      if (!handled) reply.reject(fmt::format("Command {} not found", name));
      return;
    }
    if (!core.handler || !core.handler(h, name, args, reply)) reply.reject(fmt::format("Command {} not found", name));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

// The name is validated before locking. Only the first emit since the last flush adds an idle
// source, which gets a heap copy of the shared_ptr; later emits just append to the queue.
lumox::Result<void> AppHandle::emit(std::string_view event, nlohmann::json payload) const {
  if (!valid_event_name(event)) return lumox::fail(fmt::format("invalid event name: {}", event));
  bool schedule = false;
  {
    std::lock_guard lock(core_->events_mu);
    core_->queue.emplace_back(std::string(event), std::move(payload));
    schedule = !core_->flush_scheduled;
    core_->flush_scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, new std::shared_ptr<Core>(core_), free_core_ref);
  return {};
}

// Several listeners may share an event; run_native_listeners reaches them all through equal_range.
void AppHandle::listen(std::string event, std::function<void(const nlohmann::json&)> listener) const {
  std::lock_guard lock(core_->events_mu);
  core_->native_listeners.emplace(std::move(event), std::move(listener));
}

// begin_exit runs later on the main loop, not in the caller.
void AppHandle::exit(int code) const {
  on_main(core_, [code](Core& c) { begin_exit(c, code, false); });
}

void AppHandle::restart() const {
  on_main(core_, [](Core& c) { begin_exit(c, 0, true); });
}

// The task goes to the shared worker pool and does not run on the main loop.
void AppHandle::spawn(std::function<void()> task) const { platform::workers().post(std::move(task)); }

// The message goes to the page as one [channel, message] item through the same deliver call used
// for events.
void AppHandle::send_channel(std::uint64_t channel, nlohmann::json message) const {
  on_main(core_, [channel, message = std::move(message)](Core& c) {
    evaluate(c, json::array({json::array({channel, message})}));
  });
}

const std::string& AppHandle::executable_path() const { return core_->executable_path; }

const std::vector<std::string>& AppHandle::arguments() const { return core_->argv; }

// Throws std::logic_error for a type never passed to manage. The returned pointer is owned by the
// states map.
void* AppHandle::state_ptr(std::type_index type) const {
  auto it = core_->states.find(type);
  if (it == core_->states.end()) throw std::logic_error(std::string("managed state not registered: ") + type.name());
  return it->second.get();
}

lumox::Result<void> AppHandle::open_url(std::string_view url) const { return shell::open_url(url); }

// Built-in plug-ins are added here, before any from plugin(), so a user plug-in that reuses a
// built-in name is never reached by dispatch_call.
Builder::Builder() : core_(std::make_shared<Core>()) {
  core_->self = core_;
  core_->plugins = builtin_plugins();
}

Builder& Builder::plugin(Plugin p) {
  core_->plugins.push_back(std::move(p));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  // Registering the same type twice throws std::logic_error instead of replacing the state.
  if (core_->states.count(type)) throw std::logic_error(std::string("managed state registered twice: ") + type.name());
  core_->states.emplace(type, std::move(state));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

Builder& Builder::automation(bool on) {
  core_->automation = on;
  return *this;
}

// The identifier, the window list and the asset provider are checked before anything in core_
// changes. Plug-in init hooks then run in registration order, with the config already in place.
lumox::Result<App> Builder::build(Config config) {
  if (config.identifier.empty() || !g_application_id_is_valid(config.identifier.c_str()))
    return lumox::fail(fmt::format("invalid application identifier: {}", config.identifier));
  if (config.windows.empty()) return lumox::fail("the application context has no window");
  if (!config.assets) return lumox::fail("the application context has no asset provider");
  core_->config = std::move(config);
  core_->token = random_token();
  {
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so the length n is used. On failure executable_path stays
    // empty and a restart falls back to /proc/self/exe.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) core_->executable_path.assign(buf, static_cast<std::size_t>(n));
  }
  AppHandle h(core_);
  for (auto& p : core_->plugins)
    if (p.init) p.init(h);
  return App(core_);
}

int App::run(int argc, char** argv, RunEventCallback on_event) {
  Core& core = *core_;
  core.on_event = std::move(on_event);
  // These copies back arguments() and the argument list of a restart.
  for (int i = 0; i < argc; ++i) core.argv.emplace_back(argv[i]);

  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!session_bus_reachable()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  core.gapp = gtk_application_new(core.config.identifier.c_str(), flags);
  g_signal_connect(core.gapp, "startup", G_CALLBACK(on_startup), &core);
  g_signal_connect(core.gapp, "command-line", G_CALLBACK(on_command_line), &core);
  // Declared so that GApplication accepts the flag instead of refusing an unknown option.
  g_application_add_main_option(G_APPLICATION(core.gapp), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Let WebKitWebDriver control the window", nullptr);
  int status = g_application_run(G_APPLICATION(core.gapp), argc, argv);
  // Once begin_exit has run, its code replaces the status from g_application_run.
  if (core.exiting) status = core.exit_code;
  if (core.restart) {
    log::info("restarting");
    log::flush();
    std::vector<char*> args;
    // The strings in core.argv live until execv, which needs the null-terminated list built here.
    for (auto& a : core.argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The installed path, not /proc/self/exe: an update replaced the file, and the restart must
    // start the new program, not the deleted old one this process still runs.
    const char* exe = core.executable_path.empty() ? "/proc/self/exe" : core.executable_path.c_str();
    execv(exe, args.data());
    // execv returns only on failure, and the loop's status is then returned as usual.
    log::error("restart failed: {}", lumox::os_error_text(errno));
  }
  return status;
}

}  // namespace lumox::desktop::shell
