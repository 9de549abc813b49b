// The yardstick page for the terminal benchmark: a bare WebKitGTK window whose page counts the text
// it is given, fed from a terminal child by one script evaluation per 64 KiB of output, with none of
// the desktop's code in between.
//
//   lumox-bare-page        then, on standard input, one line per run: "run <file>"
//
// It prints "ready" once its page has loaded, and for every run "<characters> <seconds>": what the
// page counted and the time from starting the child until the page had run the last piece.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumox::bench;

constexpr std::size_t kPiece = 64 * 1024;

WebKitWebView* view = nullptr;
Clock::time_point started;

void evaluate(const std::string& script, GAsyncReadyCallback done = nullptr) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done, nullptr);
}

void on_total(GObject* source, GAsyncResult* result, gpointer) {
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const double count = value ? jsc_value_to_double(value) : -1;
  if (value) g_object_unref(value);
  std::printf("%.0f %.6f\n", count, seconds);
  std::fflush(stdout);
}

void run(const std::string& file) {
  evaluate("window.count = 0");
  started = Clock::now();
  auto child = lumox::bench::start_pty_child("stty -opost -echo; cat '" + file + "'");
  std::thread([child]() mutable {
    std::string piece;
    std::string buffer(kPiece, '\0');
    auto post = [](std::string script) {
      auto* s = new std::string(std::move(script));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer d) -> gboolean {
            auto* text = static_cast<std::string*>(d);
            if (*text == "total") evaluate("window.count", on_total);
            else evaluate(*text);
            return G_SOURCE_REMOVE;
          },
          s, [](gpointer d) { delete static_cast<std::string*>(d); });
    };
    lumox::bench::read_until_end(child.master, buffer.data(), buffer.size(), [&](const char* p, std::size_t n) {
      piece.append(p, n);
      if (piece.size() >= kPiece) {
        post("window.count += " + js_string(piece) + ".length");
        piece.clear();
      }
    });
    if (!piece.empty()) post("window.count += " + js_string(piece) + ".length");
    post("total");
    child.finish();
  }).detach();
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string text(line);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.rfind("run ", 0) == 0) run(text.substr(4));
  return G_SOURCE_CONTINUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><script>window.count = 0;</script>", "about:blank");
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
