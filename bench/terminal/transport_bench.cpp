// The ways of handing a terminal's output to a WebKitGTK page, measured side by side in one bare
// window (none of the desktop's code): the same child's output (`stty -opost -echo; cat file`) goes
// to the page
//
//   eval <KiB>    as script source, one webkit_web_view_evaluate_javascript per piece;
//   call <KiB>    as a string argument of webkit_web_view_call_async_javascript_function per piece
//                 (the text crosses as a value, the page parses no source);
//   scheme        as the body of a response of the page's own URI scheme, backed by a pipe that the
//                 reading thread writes into, read by the page with fetch() and a ReadableStream and
//                 decoded there with a TextDecoder;
//   socket        through the desktop's ring per stream, a block of memory shared with the page's
//                 process with a socket beside it as the doorbell (rung whenever the page's reader
//                 waits), read there by the desktop's own page stream reader (lumox-page-streams),
//                 which hands the text to the page's deliverStream;
//
// taken in turns with the bare terminal (the master read in 64 KiB reads, nothing else), and the
// page counts the characters it got. Then the time a few bytes take to reach the page while another
// stream floods it, over each way, with at most `window` KiB of the flood unanswered by the page at
// once (the flow control the real bridge would use). Run under xvfb-run:
//
//   lumox-transport-bench [megabytes=100] [rounds=3] [keys=300] [window-kib=512]
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "lib/shell/stream_ring.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumox::bench;

WebKitWebView* view = nullptr;

// Runs `fn` on the main thread.
void on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Spins the main loop until `done` holds.
void run_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Messages of the page: "done <stream> <count>" when a stream has ended, "got <stream> <count>"
// when the page has handled a piece of a stream.
struct PageMessages {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> done;
};
PageMessages page;
std::function<void(const std::string&, double)> on_got;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  char kind[16], stream[64];
  double count = 0;
  if (std::sscanf(text, "%15s %63s %lf", kind, stream, &count) == 3) {
    if (std::string(kind) == "done") page.done.emplace_back(stream, count);
    else if (on_got) on_got(stream, count);
  }
  g_free(text);
}

void evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void call_with_text(const char* body, const std::string& stream, std::string text) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "stream", g_variant_new_string(stream.c_str()));
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer d) { delete static_cast<std::string*>(d); }, owned);
  g_variant_builder_add(&b, "{sv}", "text", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
  g_bytes_unref(bytes);
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// The streams of the "socket" way by number, as the page's stream reader answers their end.
std::vector<std::string> socket_names;

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "stream-ended") != 0) return FALSE;
  const std::uint32_t number = g_variant_get_uint32(webkit_user_message_get_parameters(message));
  if (number < socket_names.size()) evaluate("window.finish('" + socket_names[number] + "')");
  return TRUE;
}

// The pipes behind the scheme's stream responses, by stream name, waiting for the page's fetch.
std::mutex pipes_mutex;
std::vector<std::pair<std::string, int>> pipe_readers;

const char kPage[] = R"HTML(<!doctype html><script>
window.counts = {};
window.__LUMOX_IPC__ = { deliverStream: (stream, text) => window.add(stream, text) };
const post = (s) => window.webkit.messageHandlers.bench.postMessage(s);
window.add = (stream, text) => {
  window.counts[stream] = (window.counts[stream] || 0) + text.length;
  if (window.acks) post('got ' + stream + ' ' + text.length);
};
window.finish = (stream) => post('done ' + stream + ' ' + (window.counts[stream] || 0));
window.fetchStream = async (stream) => {
  const r = await fetch('bench://page/stream?' + stream);
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    window.add(stream, decoder.decode(value, { stream: true }));
  }
  window.add(stream, decoder.decode());
  window.finish(stream);
};
</script>)HTML";

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (path == "/stream") {
    const std::string stream = uri.substr(uri.find('?') + 1);
    int fd = -1;
    {
      std::lock_guard lock(pipes_mutex);
      for (auto it = pipe_readers.begin(); it != pipe_readers.end(); ++it)
        if (it->first == stream) {
          fd = it->second;
          pipe_readers.erase(it);
          break;
        }
    }
    if (fd < 0) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such stream");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    GInputStream* in = g_unix_input_stream_new(fd, TRUE);
    webkit_uri_scheme_request_finish(request, in, -1, "application/octet-stream");
    g_object_unref(in);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, in, sizeof kPage - 1, "text/html");
  g_object_unref(in);
}

enum class Way { kEval, kCall, kScheme, kPipe };

struct Mode {
  Way way;
  std::size_t piece;
  std::string name;
};

// Something that takes a stream's text piece by piece on a reading thread and hands it to the page.
class Sender {
 public:
  Sender(Way way, std::size_t piece, std::string stream) : way_(way), piece_(piece), stream_(std::move(stream)) {
    if (way_ == Way::kPipe) {
      auto ring = lumox::desktop::shell::ring::Ring::create(1 << 20);
      int fds[2];
      if (!ring || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      const int block = ring->take_file().release();
      ring_ = std::move(*ring);
      write_fd_ = fds[0];
      const auto number = static_cast<std::uint32_t>(socket_names.size());
      socket_names.push_back(stream_);
      on_main([s = stream_, fd = fds[1], block, number] {
        GUnixFDList* list = g_unix_fd_list_new();
        const int index = g_unix_fd_list_append(list, fd, nullptr);
        const int block_index = g_unix_fd_list_append(list, block, nullptr);
        ::close(fd);
        ::close(block);
        WebKitUserMessage* m = webkit_user_message_new_with_fd_list(
            "stream", g_variant_new("(suhh)", s.c_str(), number, index, block_index), list);
        g_object_unref(list);
        webkit_web_view_send_message_to_page(view, m, nullptr, nullptr, nullptr);
      });
    }
    if (way_ == Way::kScheme) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      write_fd_ = fds[1];
      {
        std::lock_guard lock(pipes_mutex);
        pipe_readers.emplace_back(stream_, fds[0]);
      }
      on_main([s = stream_] { evaluate("window.fetchStream('" + s + "')"); });
    }
  }
  // Reading thread.
  void text(const char* p, std::size_t n) {
    if (way_ == Way::kPipe) {
      // The desktop's ring, with a bell whenever the page's reader waits for one.
      while (n > 0) {
        const auto put = ring_.write(p, n);
        if (!put) return;
        p += *put;
        n -= *put;
        const char bell = 0;
        if (ring_.reader_must_be_rung()) ::send(write_fd_, &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 && ring_.writer_waits()) {
          pollfd room{write_fd_, POLLIN, 0};
          ::poll(&room, 1, -1);
          char bells[256];
          while (::recv(write_fd_, bells, sizeof bells, MSG_DONTWAIT) > 0) {
          }
        }
      }
      return;
    }
    if (way_ == Way::kScheme) {
      while (n > 0) {
        const ssize_t w = ::write(write_fd_, p, n);
        if (w <= 0) {
          if (errno == EINTR) continue;
          return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      return;
    }
    piece_text_.append(p, n);
    if (piece_text_.size() >= piece_) flush();
  }
  void flush() {
    if (piece_text_.empty()) return;
    std::string text = std::move(piece_text_);
    piece_text_.clear();
    if (way_ == Way::kEval) {
      on_main([s = stream_, t = std::move(text)] { evaluate("window.add('" + s + "'," + js_string(t) + ")"); });
    } else {
      on_main([s = stream_, t = std::move(text)]() mutable {
        call_with_text("window.add(stream, text)", s, std::move(t));
      });
    }
  }
  void end() {
    if (way_ == Way::kScheme || way_ == Way::kPipe) {
      ::close(write_fd_);
      return;
    }
    flush();
    on_main([s = stream_] { evaluate("window.finish('" + s + "')"); });
  }

 private:
  Way way_;
  lumox::desktop::shell::ring::Ring ring_;
  std::size_t piece_;
  std::string stream_;
  std::string piece_text_;
  int write_fd_ = -1;
};

// Processor time, in ms, used so far by this process (every thread) and by its children named
// WebKitWebProcess, for telling which side a way costs.
struct Cpu {
  double ui = 0, web = 0;
};
double stat_ms(const std::string& path, std::string* comm = nullptr, long* ppid = nullptr) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') fields.push_back(std::move(field)), field.clear();
    else field += c;
  }
  fields.push_back(field);
  if (ppid) *ppid = std::atol(fields[1].c_str());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 1000.0 / ticks;
}
Cpu cpu_now() {
  Cpu c;
  c.ui = stat_ms("/proc/self/stat");
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string comm;
    long ppid = 0;
    const double ms = stat_ms(e.path().string() + "/stat", &comm, &ppid);
    if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) c.web += ms;
  }
  return c;
}

int next_stream = 0;

std::string stream_name(char kind) {
  std::string name(1, kind);
  name += std::to_string(next_stream++);
  return name;
}

// The file through the page over `mode`; MB/s, and whether the page counted every byte.
Cpu last_cost;  // ms per MB of the last page run

std::pair<double, bool> page_mbps(const Mode& mode, const std::string& file, std::size_t size) {
  const std::string stream = stream_name('s');
  page.done.clear();
  const Cpu c0 = cpu_now();
  const auto t0 = Clock::now();
  std::thread reader([&] {
    Sender sender(mode.way, mode.piece, stream);
    std::vector<char> buffer(64 * 1024);
    auto child = lumox::bench::start_pty_child("stty -opost -echo; cat '" + file + "'");
    lumox::bench::read_until_end(child.master, buffer.data(), buffer.size(),
                                 [&](const char* p, std::size_t n) { sender.text(p, n); });
    sender.end();
    child.finish();
  });
  run_until([&] { return !page.done.empty(); });
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  reader.join();
  const Cpu c1 = cpu_now();
  const double mb = static_cast<double>(size) / 1e6;
  last_cost = {(c1.ui - c0.ui) / mb, (c1.web - c0.web) / mb};
  return {static_cast<double>(size) / s / 1e6, page.done.front().second == static_cast<double>(size)};
}

struct Echo {
  double p50, p99, max, flood_mbps;
};

// A flood stream (`while :; do cat file; done`, its reader held while `window` bytes are with the
// page unanswered) and, meanwhile, `keys` single bytes on a stream of their own, each timed from
// the hand-over to the page's answer.
Echo echo_during_flood(const Mode& mode, const std::string& file, int keys, std::size_t window) {
  const std::string flood = stream_name('f');
  const std::string echo = stream_name('e');
  evaluate("window.acks = true");
  std::mutex mutex;
  std::condition_variable room;
  std::size_t unanswered = 0;
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> stop{false};
  Clock::time_point key_sent;
  std::vector<double> times;
  bool key_back = true;
  on_got = [&](const std::string& stream, double count) {
    if (stream == flood) {
      std::lock_guard lock(mutex);
      unanswered -= std::min(unanswered, static_cast<std::size_t>(count));
      answered += static_cast<std::size_t>(count);
      room.notify_all();
    } else if (stream == echo && count > 0) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - key_sent).count());
      key_back = true;
    }
  };
  page.done.clear();
  auto child = lumox::bench::start_pty_child("stty -opost -echo; while :; do cat '" + file + "'; done");
  std::thread reader([&] {
    Sender sender(mode.way, mode.piece, flood);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stop || unanswered < window; });
        if (stop) break;
      }
      const ssize_t n = ::read(child.master, buffer.data(), buffer.size());
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex);
        unanswered += static_cast<std::size_t>(n);
      }
      sender.text(buffer.data(), static_cast<std::size_t>(n));
      // Scripts and calls go per read here, so that no more than the window is ever out.
      sender.flush();
    }
    sender.end();
  });
  // The flood streams before the keys begin.
  run_until([&] { return answered > 8'000'000; });
  Sender keys_sender(mode.way, 1, echo);
  const std::size_t a0 = answered;
  const auto t0 = Clock::now();
  for (int i = 0; i < keys; ++i) {
    key_back = false;
    key_sent = Clock::now();
    const char key = static_cast<char>('a' + i % 26);
    std::thread([&] {
      keys_sender.text(&key, 1);
      keys_sender.flush();
    }).join();
    run_until([&] { return key_back; });
  }
  const double flood_mbps =
      static_cast<double>(answered - a0) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
  {
    std::lock_guard lock(mutex);
    stop = true;
    room.notify_all();
  }
  reader.join();
  keys_sender.end();
  ::kill(child.pid, SIGKILL);
  child.finish();
  run_until([&] { return page.done.size() >= 2; });
  on_got = nullptr;
  evaluate("window.acks = false");
  std::sort(times.begin(), times.end());
  auto at = [&](double p) { return times[static_cast<std::size_t>(p * static_cast<double>(times.size() - 1))]; };
  return {at(0.5), at(0.99), times.back(), flood_mbps};
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int keys = argc > 3 ? std::atoi(argv[3]) : 300;
  const std::size_t window = (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 512) * 1024;

  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %ld cores, load average %s\n", date, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());

  const fs::path dir = fs::temp_directory_path() / ("lumox-transport-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "data.txt").string();
  const auto size = lumox::bench::write_sample_file(file, megabytes);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  const std::string extensions =
      (fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib" / "lumox-desktop" / "web-extensions")
          .string();
  webkit_web_context_set_web_extensions_directory(ctx, extensions.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_string("bench://page"));
  webkit_web_context_register_uri_scheme(ctx, "bench", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_widget), 1200, 800);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  gtk_container_add(GTK_CONTAINER(window_widget), GTK_WIDGET(view));
  gtk_widget_show_all(window_widget);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }),
                   &loaded);
  webkit_web_view_load_uri(view, "bench://page/index.html");
  run_until([&] { return loaded; });

  std::vector<Mode> modes = {
      {Way::kEval, 64 * 1024, "eval 64K"},   {Way::kEval, 256 * 1024, "eval 256K"}, {Way::kCall, 64 * 1024, "call 64K"},
      {Way::kCall, 256 * 1024, "call 256K"}, {Way::kScheme, 0, "scheme stream"},    {Way::kPipe, 0, "socket"},
  };
  // LUMOX_TRANSPORT_MODES="call 256K,scheme stream" keeps only the named ways (for profiling one).
  if (const char* only = std::getenv("LUMOX_TRANSPORT_MODES")) {
    const std::string list = std::string(",") + only + ",";
    std::erase_if(modes, [&](const Mode& m) { return list.find("," + m.name + ",") == std::string::npos; });
  }
  std::printf("throughput, %.0f MB per run, MB/s:\n", static_cast<double>(size) / 1e6);
  std::vector<double> pty;
  std::vector<std::vector<double>> got(modes.size());
  for (int r = 0; r < rounds; ++r) {
    pty.push_back(bare_pty_mbps(file, size));
    std::printf("  round %d: bare terminal %6.1f", r + 1, pty.back());
    for (std::size_t m = 0; m < modes.size(); ++m) {
      auto [mbps, whole] = page_mbps(modes[m], file, size);
      got[m].push_back(mbps);
      std::printf(" | %s %6.1f%s (cpu ms/MB: window %.1f, page %.1f)", modes[m].name.c_str(), mbps,
                  whole ? "" : " (LOST)", last_cost.ui, last_cost.web);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::printf("  median: bare terminal %.1f", median(pty));
  for (std::size_t m = 0; m < modes.size(); ++m)
    std::printf(" | %s %.1f (%.2f x)", modes[m].name.c_str(), median(got[m]), median(got[m]) / median(pty));
  std::printf("\n");

  if (keys > 0) {
    std::printf("a key's way to the page during a flood (%d keys, window %zu KiB), ms:\n", keys, window / 1024);
    for (int r = 0; r < 2; ++r)
      for (const auto& mode : modes) {
        if (mode.piece == 256 * 1024) continue;
        auto e = echo_during_flood(mode, file, keys, window);
        std::printf("  %-14s p50 %5.2f | p99 %6.2f | max %7.2f | flood %.1f MB/s\n", mode.name.c_str(), e.p50, e.p99,
                    e.max, e.flood_mbps);
        std::fflush(stdout);
      }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
