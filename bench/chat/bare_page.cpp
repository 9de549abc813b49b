// The yardstick window for the chat benchmark: a bare WebKitGTK window, none of the desktop's code,
// that WebKitWebDriver can drive. It serves the files of the folder named by LUMOX_BENCH_PAGE_DIR
// as lumox-app://localhost/<name>, the origin the desktop's page has, so that its page reads a
// reply from a loopback server across origins as the desktop's does, and opens index.html.
//
//   lumox-chat-bare-page --automation   (started by WebKitWebDriver in place of lumox-desktop)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace {

GtkWidget* window = nullptr;
WebKitWebView* view = nullptr;

std::string content_type(const std::string& name) {
  const auto ends = [&](const char* suffix) {
    const std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* folder = std::getenv("LUMOX_BENCH_PAGE_DIR");
  std::string name = webkit_uri_scheme_request_get_path(request);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::ifstream in(std::string(folder ? folder : ".") + "/" + name, std::ios::binary);
  if (!in || name.find("..") != std::string::npos) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()), content_type(name).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "lumox-chat-bare-page");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

// WebDriver ends its session by closing the view: the window goes with it.
void on_close(WebKitWebView*, gpointer) {
  if (window) gtk_widget_destroy(std::exchange(window, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  webkit_web_context_register_uri_scheme(context, "lumox-app", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lumox-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lumox-app");
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "lumox-app://localhost/index.html");
  gtk_main();
  return 0;
}
