// The window "main" and its webview: custom scheme, command bridge, navigation lock, automation.
#include <libsoup/soup.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/platform/gobject.hpp"
#include "lib/platform/graphics.hpp"
#include "lib/shell/core.hpp"
#include "lib/shell/open.hpp"
#include "lib/shell/page_scripts.hpp"
#include "lib/shell/scheme.hpp"

namespace lumox::desktop::shell {
namespace {

using nlohmann::json;
using platform::GPtr;
using platform::ObjectPtr;

// True for lumox-app://localhost itself and every URL below it; "lumox-app://localhost.evil"
// and other hosts are not ours.
bool is_app_uri(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  if (uri.size() == kAppOrigin.size()) return true;
  char next = uri[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Answers every request of the custom scheme from memory: addresses outside the application's
// origin get a plain 404, and the configured asset lookup serves the rest.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse r;
  if (!is_app_uri(uri)) {
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "not found";
  } else {
    try {
      // An asset lookup that throws becomes a 500 whose body is the exception's message, so the
      // page still gets an answer rather than a request left open.
      r = core.config.assets(uri);
    } catch (const std::exception& e) {
      r = SchemeResponse{500, "text/plain; charset=utf-8", {}, e.what()};
    }
  }
  // g_bytes_new copies the body, so the response does not depend on `r` outliving this function.
  GPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(r.body.data(), r.body.size()));
  ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type goes both to the response and into the header set, because setting the header
  // set replaces the headers the response would otherwise carry.
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  // The ObjectPtr holders drop only this function's references after the finish; the request keeps
  // its own.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Hands a command's answer back to the page. The page gets one JSON text, so key order and
// types cross the bridge unchanged.
Reply page_reply(WebKitScriptMessageReply* message_reply, JSCContext* js) {
  // Holds what the answer needs until the main thread sends it: a reference to the page's reply
  // and its script context, and the JSON text built by the Reply callback.
  struct Pending {
    GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    ObjectPtr<JSCContext> js;
    std::string text;
  };
  auto* pending = new Pending{
      GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>(webkit_script_message_reply_ref(message_reply)),
      platform::ref_object(js),
      {}};
  // Wraps the answer as {"ok":true,"value":…} or {"ok":false,"error":…}; ordered_json keeps "ok"
  // first and the value's own key order.
  return Reply([pending](Answer a) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = a.ok;
    if (a.ok) envelope["value"] = std::move(a.value);
    else envelope["error"] = a.error;
    // Invalid UTF-8 inside the answer is replaced rather than thrown, so a bad string cannot stop
    // the reply from being sent.
    pending->text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    // WebKit objects belong to the main thread; answers from tasks go there first.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          // Runs on the main context: the JSON text goes to the page as one string value. The
          // destroy notify below frees Pending once this has run.
          auto* p = static_cast<Pending*>(d);
          ObjectPtr<JSCValue> v(jsc_value_new_string(p->js.get(), p->text.c_str()));
          webkit_script_message_reply_return_value(p->reply.get(), v.get());
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer d) { delete static_cast<Pending*>(d); });
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // The Reply is made before any check, so every path below answers the page exactly once, either
  // resolved or rejected.
  Reply reply = page_reply(message_reply, jsc_value_get_context(value));
  const char* page = core.view ? webkit_web_view_get_uri(core.view) : nullptr;
  // Only a string sent while the view shows a page of the application's origin is considered; a
  // message arriving after navigating elsewhere is refused.
  if (!jsc_value_is_string(value) || !page || !is_app_uri(page)) {
    reply.reject("command refused: not sent by the application's page");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is not an
  // object and is refused by the check further down.
  json message = json::parse(text, nullptr, false);
  g_free(text);
  // Acknowledgements are told apart from commands by an "ack" member and still need the session
  // token; they are answered with null and never reach dispatch_call.
  if (message.is_object() && message.contains("token") && message["token"] == core.token && message.contains("ack")) {
    // The page has taken in some of a stream's text (the bridge script's deliverStream).
    const json& ack = message["ack"];
    // The count must be an unsigned integer, so a negative or fractional count is ignored while
    // the page still gets its null answer.
    if (ack.is_object() && ack.contains("event") && ack["event"].is_string() && ack.contains("count") &&
        ack["count"].is_number_unsigned())
      acknowledge_stream(core, ack["event"].get<std::string>(), ack["count"].get<std::size_t>());
    reply.resolve(nullptr);
    return TRUE;
  }
  if (!message.is_object() || !message.contains("token") || message["token"] != core.token ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    reply.reject("command refused: not sent by the application's page");
    return TRUE;
  }
  // A command without "args" gets an empty object, so handlers always receive an object-shaped
  // default.
  json args = message.contains("args") ? message["args"] : json::object();
  dispatch_call(core, message["cmd"].get<std::string>(), args, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& core = *static_cast<Core*>(data);
  (void)core;
  // Only navigation and new-window decisions are handled here; returning FALSE leaves response
  // decisions and others to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation in place may stay inside the application; a new-window action is always
  // ignored, even for an address of the application's own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window never leaves the application. Web, mail and phone addresses the user chose go to
  // the default application instead; anything else (file:, javascript:, data:) goes nowhere.
  webkit_policy_decision_ignore(decision);
  // Outward links are opened only when the user's own gesture started them, so a page script
  // navigating on its own opens nothing outside.
  if (webkit_navigation_action_is_user_gesture(action) && openable_url(uri)) {
    auto opened = open_url(uri);
    if (!opened) log::warn("could not open a link: {}", opened.error().message);
  }
  return TRUE;
}

// Returning no view tells WebKit that no new web view is created for window.open and similar
// requests.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // Destroying the window runs on_window_destroy, which clears the pointers and starts the exit.
  if (core.window) gtk_widget_destroy(core.window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a committed load means the old document has been replaced; earlier and later load events
  // leave the listeners and streams alone.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& core = *static_cast<Core*>(data);
  clear_page_listeners(core);
  // The document that had the streams' text has gone with whatever it had not taken in.
  settle_all_streams(core);
}

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // TRUE only for messages the stream code recognised, so any other user message is left to other
  // handlers.
  return on_stream_message(*static_cast<Core*>(data), message) ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // A crashed or killed page process can no longer read its stream sockets, so they are dropped
  // here.
  drop_stream_sockets(*static_cast<Core*>(data));
}

// Where the page's stream reader is: beside the program's folder, in lib/lumox-desktop/web-extensions
// (the same layout in the build folder and where the program is installed).
std::string page_module_folder(const Core& core) {
  // With no known executable path there is no folder to look in, and streams go as scripts.
  if (core.executable_path.empty()) return {};
  std::error_code ec;
  // Two levels up from the program, e.g. /opt/app/bin/lumox gives
  // /opt/app/lib/lumox-desktop/web-extensions. The error_code overload keeps a failed check from
  // throwing; it just yields no folder.
  const auto folder = std::filesystem::path(core.executable_path).parent_path().parent_path() / "lib" /
                      "lumox-desktop" / "web-extensions";
  return std::filesystem::is_directory(folder, ec) ? folder.string() : std::string();
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // Both pointers are cleared before the exit begins, so code that checks core.view (flushes,
  // command checks) finds no view from here on.
  core.window = nullptr;
  core.view = nullptr;
  begin_exit(core, 0, false);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // An automation client asking for a view gets the first configured window, created on demand;
  // with no windows configured it gets null.
  if (!core.view && !core.config.windows.empty()) create_window(core, core.config.windows.front());
  return core.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  GPtr<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  // The name and version given here are what the automation client sees for this session.
  webkit_application_info_set_name(info.get(), core.config.product_name.c_str());
  const auto& version = core.config.version_numbers;
  webkit_application_info_set_version(info.get(), version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &core);
}

WebKitWebContext* web_context(Core& core) {
  // The default context is set up only once per process: later calls return it unchanged, and
  // every signal and scheme registered here keeps the first call's Core.
  static WebKitWebContext* ctx = nullptr;
  if (ctx) return ctx;
  ctx = webkit_web_context_get_default();
  if (core.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
  // Without the reader, streams reach the page in scripts.
  if (const std::string folder = page_module_folder(core); !folder.empty()) {
    // Set while the context is configured here, before this file creates any view; the reader in
    // the page's process is given the application's origin as its start-up data.
    webkit_web_context_set_web_extensions_directory(ctx, folder.c_str());
    const std::string origin(kAppOrigin);
    webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_string(origin.c_str()));
  } else {
    log::debug("no page stream reader beside the program: streams go in scripts");
  }
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Marked secure and CORS-enabled so the application's pages count as a secure origin and their
  // cross-origin requests work.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return ctx;
}

void add_script(WebKitUserContentManager* ucm, const std::string& source) {
  // Top frame only and injected at document start, so the scripts are present before the page's
  // own scripts run; child frames do not get them.
  GPtr<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, script.get());
}

// With OpenGL in software, WebKit's compositing spends about half of the web process's processor
// time in Mesa's threads; the machine's graphics decide it, and the user can say otherwise.
void apply_compositing(WebKitWebView* view) {
  // Environment lookups go through getenv, so the user's variables can override the choice made
  // from the machine's graphics.
  const platform::EnvLookup env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
  const bool software = platform::software_gl("/dev/dri", env);
  std::string note;
  const platform::Compositing choice = platform::choose_compositing(software, env, &note);
  if (!note.empty()) log::warn("{}", note);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // When the choice is neither on nor off, the engine's own hardware acceleration policy stays as
  // it is.
  if (choice == platform::Compositing::kOn)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  else if (choice == platform::Compositing::kOff)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  log::debug("compositing {} ({} OpenGL)",
             choice == platform::Compositing::kOn    ? "on"
             : choice == platform::Compositing::kOff ? "off"
                                                     : "as the engine decides",
             software ? "software" : "device");
  if (platform::painting_variable_is_ours()) log::debug("layers painted on the processor");
}

}  // namespace

void create_window(Core& core, const WindowConfig& cfg) {
  // Only one window exists at a time; a second call while it is open does nothing.
  if (core.window) return;
  WebKitWebContext* ctx = web_context(core);

  ObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // The bridge script is added first, with the session token the command checks compare against,
  // then each plugin's page scripts.
  add_script(ucm.get(), bridge_script(core.token));
  for (const auto& p : core.plugins)
    for (const auto& s : p.page_scripts) add_script(ucm.get(), s);
  // Messages to the "lumox" handler arrive with a reply object, which on_script_message always
  // answers.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "lumox", nullptr);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::lumox", G_CALLBACK(on_script_message), &core);

  // The view takes its own reference to the content manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm.get(),
                                            "is-controlled-by-automation", core.automation ? TRUE : FALSE, nullptr));
  apply_compositing(view);
  // Until the page paints, the view shows its own background (white unless it is told otherwise),
  // and before the view's first frame the window shows the theme's: both take the first screen's
  // colour, so the window opens in the application's colour.
  GdkRGBA background{};
  // A missing or unparsable colour leaves both the view's and the window's default backgrounds
  // alone.
  const bool coloured = cfg.background_color && gdk_rgba_parse(&background, cfg.background_color->c_str());
  if (coloured) webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &core);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &core);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_message), &core);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);

  GtkWidget* window = gtk_application_window_new(core.gapp);
  add_window_menu(core, window);
  if (coloured) {
    gchar* colour = gdk_rgba_to_string(&background);
    // The parsed colour goes back to text (e.g. "rgb(30,30,30)") and becomes a CSS rule on this
    // window only.
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    ObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry hints{};
  int hint_mask = 0;
  // A minimum given on one side only leaves the other side's minimum at 0.
  if (cfg.min_width || cfg.min_height) {
    hints.min_width = static_cast<int>(cfg.min_width.value_or(0));
    hints.min_height = static_cast<int>(cfg.min_height.value_or(0));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_width || cfg.max_height) {
    // A missing maximum on one side becomes G_MAXINT, leaving that side unbounded: only max_width
    // 1200 gives a 1200 by G_MAXINT limit.
    hints.max_width = cfg.max_width ? static_cast<int>(*cfg.max_width) : G_MAXINT;
    hints.max_height = cfg.max_height ? static_cast<int>(*cfg.max_height) : G_MAXINT;
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask)
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable ? TRUE : FALSE);
  if (const auto& icon = core.config.icon; !icon.rgba.empty()) {
    // The pixels are constant data of the program: the picture borrows them without a copy.
    ObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                          icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), picture.get());
  }
  // The window takes ownership of the view, so destroying the window destroys the view as well.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &core);
  // Set before the page loads, so the first messages and navigation decisions already find the
  // view and window.
  core.window = window;
  core.view = view;
  gtk_widget_show_all(window);

  // The configured page is loaded under the application's origin: a url of "index.html" becomes
  // the origin followed by "/index.html".
  std::string start = std::string(kAppOrigin) + "/" + cfg.url;
  webkit_web_view_load_uri(view, start.c_str());
  log::debug("window {} opened at {}", cfg.label, start);
}

}  // namespace lumox::desktop::shell
