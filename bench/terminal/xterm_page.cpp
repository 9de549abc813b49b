// The terminal widget's own ceiling in this engine: a bare WebKitGTK window with the same xterm.js
// the desktop's front end ships (DOM renderer, the front end's size and colours), fed from memory
// in 64 KiB writes with the widget's write callbacks as watermarks, with none of the desktop's code.
//
//   lumox-xterm-page <xterm.js> <xterm.css>   then, on standard input, one line per run:
//                                             "size <cols> <rows>", "run <file> <marker>" or
//                                             "tabs <n> <file> <marker>", "gc", "release"
//                                             or "heap"
//
// It prints "ready" once its page has loaded, then one line per command: 0 for a size, for a run
// the milliseconds from the first write until a row of the screen reads exactly <marker>, and for
// tabs the count of widgets it now holds besides its own: each new one was fed the file until its
// marker showed, then hidden as the next opened, as a window's terminal tabs are; for gc 1 once a
// full collection of the page's script heap is queued (with LUMOX_BENCH_WEB_EXTENSIONS naming the
// folder of the benchmarks' extension), 0 without it; for release the same with the engine's
// release of memory under pressure after the collection; for heap the extension's figures of the
// script heap as one line of JSON ({} without it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ceiling_page.hpp"

namespace {

WebKitWebView* view = nullptr;

void on_fed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::printf("failed %s\n", error ? error->message : "");
    if (error) g_error_free(error);
  } else {
    std::printf("%.3f\n", jsc_value_to_double(value));
    g_object_unref(value);
  }
  std::fflush(stdout);
}

void call(const char* body, GVariant* args, GAsyncReadyCallback done = on_fed) {
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, done, nullptr);
}

void on_text(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  char* text = value ? jsc_value_to_string(value) : nullptr;
  std::printf("%s\n", text ? text : "{}");
  std::fflush(stdout);
  g_free(text);
  if (value) g_object_unref(value);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::istringstream in(line);
  g_free(line);
  std::string word;
  in >> word;
  if (word == "size") {
    int cols = 0, rows = 0;
    in >> cols >> rows;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "cols", "i", cols);
    g_variant_dict_insert(&d, "rows", "i", rows);
    call("term.resize(cols, rows); return 0;", g_variant_dict_end(&d));
  } else if (word == "tabs") {
    int n = 0;
    std::string file, marker;
    in >> n >> file >> marker;
    std::ifstream f(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "n", "i", n);
    g_variant_dict_insert(&d, "text", "s", text.c_str());
    g_variant_dict_insert(&d, "marker", "s", marker.c_str());
    call("return await openTabs(n, text, marker);", g_variant_dict_end(&d));
  } else if (word == "gc") {
    // Only with the benchmarks' extension loaded (LUMOX_BENCH_WEB_EXTENSIONS); 1 when it ran.
    call("if (typeof __benchCollect !== 'function') return 0; __benchCollect(); return 1;", nullptr);
  } else if (word == "release") {
    call("if (typeof __benchRelease !== 'function') return 0; __benchRelease(); return 1;", nullptr);
  } else if (word == "heap") {
    call("return typeof __benchHeap === 'function' ? __benchHeap() : '{}';", nullptr, on_text);
  } else if (word == "run") {
    std::string file, marker;
    in >> file >> marker;
    std::ifstream f(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "text", "s", text.c_str());
    g_variant_dict_insert(&d, "marker", "s", marker.c_str());
    call("return await feed(text, marker);", g_variant_dict_end(&d));
  }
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: lumox-xterm-page <xterm.js> <xterm.css>\n");
    return 2;
  }
  const std::string page = lumox::bench::ceiling_page(argv[1], argv[2]);
  // The benchmarks' own web process extensions, when they are asked for.
  if (const char* extensions = g_getenv("LUMOX_BENCH_WEB_EXTENSIONS"))
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), extensions);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, page.c_str(), "file:///");
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
