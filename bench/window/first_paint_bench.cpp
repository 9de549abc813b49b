// First paint of the window: the time from starting a program until its window shows the colour of
// its first screen, for lumox-desktop and for a bare WebKitGTK window (lumox-bare-window), taken in
// turns (A B A B) in one run. The screen is sampled at three points of the window area every
// couple of milliseconds; every colour a point takes on the way is noted, so a white frame before
// the page's colour shows. Run under xvfb-run (see README.md).
//
//   lumox-first-paint-bench [rounds=4] [screen=loading]
//
// With the screen "home" the desktop opens signed in (a stored session in a real keyring of its
// sandbox, a loopback stand-in for the daemon that answers the boot at once), and what is timed for
// both programs is when the window settles: the last change of any point of a grid over the window
// before it stays the same for five seconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kFirstScreen = 0xf7f7f8;  // the colour both windows end on
constexpr unsigned long kWhite = 0xffffff;
constexpr unsigned long kThemeBackground = 0xf6f5f4;  // GTK's own window background
// Background points away from the loading line in the middle of the desktop's first screen.
constexpr std::array<std::pair<int, int>, 3> kPoints = {{{600, 200}, {100, 100}, {1100, 700}}};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

unsigned long pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0UL;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

// Whether the strip across the middle of the window, where the desktop's loading line stands, shows
// anything but background: a strip and not one point, so that the first frame's text counts in
// whatever font it is drawn (the fallback font's strokes miss a single point that the web font's
// cover).
bool middle_shows_text(Display* d, unsigned long empty) {
  constexpr int kLeft = 500, kTop = 385, kWidth = 200, kHeight = 30;
  XImage* image = XGetImage(d, DefaultRootWindow(d), kLeft, kTop, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!image) return false;
  bool ink = false;
  for (int y = 0; y < kHeight && !ink; ++y)
    for (int x = 0; x < kWidth && !ink; ++x) {
      const unsigned long p = XGetPixel(image, x, y) & 0xffffff;
      ink = p != empty && p != kFirstScreen && p != kWhite && p != kThemeBackground;
    }
  XDestroyImage(image);
  return ink;
}

struct Reading {
  double first_change_ms = -1;                            // any point differs from the screen before the start
  double first_screen_ms = -1;                            // every point shows the first screen's colour
  std::vector<std::pair<double, unsigned long>> colours;  // the first point's colours, in order
  bool white = false;                                     // a point was white before the first screen's colour
  double first_text_ms = -1;  // the middle strip of the window shows text (the desktop's loading line)
};

Reading measure(Display* d, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                bool wait_for_text) {
  const unsigned long before_middle = pixel(d, 600, 400);
  std::array<unsigned long, kPoints.size()> before{};
  for (std::size_t i = 0; i < kPoints.size(); ++i) before[i] = pixel(d, kPoints[i].first, kPoints[i].second);
  Reading r;
  const auto t0 = Clock::now();
  auto process = lumox::test::start_process(argv, env, false);
  const auto deadline = t0 + std::chrono::seconds(30);
  unsigned long last_centre = before[0];
  while (Clock::now() < deadline) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    bool all_first_screen = true;
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
      const unsigned long p = pixel(d, kPoints[i].first, kPoints[i].second);
      if (p != before[i] && r.first_change_ms < 0) r.first_change_ms = ms;
      if (p == kWhite && p != before[i] && r.first_screen_ms < 0) r.white = true;
      if (i == 0 && p != last_centre) {
        r.colours.emplace_back(ms, p);
        last_centre = p;
      }
      all_first_screen = all_first_screen && p == kFirstScreen;
    }
    if (all_first_screen && r.first_screen_ms < 0) r.first_screen_ms = ms;
    if (r.first_text_ms < 0 && wait_for_text && middle_shows_text(d, before_middle)) r.first_text_ms = ms;
    // The bare page has no text: its first screen is all there is to wait for.
    if (r.first_screen_ms >= 0 && (r.first_text_ms >= 0 || !wait_for_text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  process.kill_group(SIGTERM);
  process.wait();
  // The next window must find the screen empty again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The window's last change: a grid of 24 x 16 points over the window area is read every few
// milliseconds from the start; the answer is the time of the last read in which any point changed,
// once none has changed for `quiet`.
double measure_settled(Display* d, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       unsigned long* shown = nullptr,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(5000)) {
  constexpr int kWidth = 1200, kHeight = 800, kColumns = 24, kRows = 16;
  const auto grab = [&](std::vector<unsigned long>& out) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    out.assign(kColumns * kRows, ~0UL);
    if (!image) return;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c)
        out[r * kColumns + c] =
            XGetPixel(image, kWidth * (2 * c + 1) / (2 * kColumns), kHeight * (2 * r + 1) / (2 * kRows)) & 0xffffff;
    XDestroyImage(image);
  };
  // BENCH_TRACE=1 prints every change: how many points changed and a colour they took.
  const bool trace = std::getenv("BENCH_TRACE") != nullptr;
  std::vector<unsigned long> last, now;
  grab(last);
  const auto t0 = Clock::now();
  if (trace) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::fprintf(stderr, "  started at %.1f ms of the epoch\n", ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6);
  }
  auto process = lumox::test::start_process(argv, env, false);
  auto changed_at = t0;
  double settled_ms = -1;
  while (Clock::now() < t0 + std::chrono::seconds(30)) {
    grab(now);
    const auto t = Clock::now();
    if (now != last) {
      if (trace) {
        int n = 0;
        unsigned long sample = 0;
        for (std::size_t k = 0; k < now.size(); ++k)
          if (now[k] != last[k]) {
            ++n;
            sample = now[k];
          }
        std::fprintf(stderr, "  change at %.0f ms: %d points, for example to #%06lx\n",
                     std::chrono::duration<double, std::milli>(t - t0).count(), n, sample);
      }
      changed_at = t;
      settled_ms = std::chrono::duration<double, std::milli>(t - t0).count();
      last.swap(now);
    } else if (settled_ms >= 0 && t - changed_at >= quiet) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (shown) *shown = pixel(d, 1150, 600);
  process.kill_group(SIGTERM);
  process.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return settled_ms;
}

// The daemon's side of the signed-in boot, answered at once: no models, no chats, one project.
lumox::test::FakeReply boot_reply(const lumox::test::RecordedRequest& r) {
  using lumox::test::FakeReply;
  const std::string path = r.target.substr(0, r.target.find('?'));
  const auto body = [](std::string text) { return FakeReply::with_body(200, "application/json", {std::move(text)}); };
  if (path == "/version") return body(R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
  if (path == "/models" || path == "/workspaces/org_test/chats") return body("[]");
  if (path == "/workspaces/org_test/projects")
    return body(R"([{"id":"proj_1","name":"Apollo","slug":"apollo","description":null,"instructions":null,)"
                R"("knowledge":null,"color":"#3b82f6","created_at":1,"updated_at":1}])");
  return FakeReply::with_body(404, "text/plain", {"not found"});
}

int settled_home(Display* d, int rounds, const std::filesystem::path& bin) {
  lumox::test::FakeHttpServer daemon(boot_reply);
  lumox::test::DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  lumox::test::SandboxKeyring keyring(box);
  keyring.store_session(
      lumox::test::signed_in_session({{"id", "user_bench"}, {"first_name", "Ada"}, {"email", "ada@example.com"}}));
  std::vector<double> bare, desktop;
  for (int i = 0; i < rounds; ++i) {
    const double a = measure_settled(d, {(bin / "lumox-bare-window").string()}, box.env);
    unsigned long main_pane = 0;
    const double b = measure_settled(d, {box.desktop().string()}, box.env, &main_pane);
    // The signed-in layout's main pane is white; the sign-in screen would be its grey backdrop.
    std::printf(
        "  round %d: bare window settled %6.0f ms | lumox-desktop signed-in home settled %6.0f ms (%.2f x)%s, main pane #%06lx\n",
        i + 1, a, b, b / a, main_pane == kWhite ? "" : " (not the signed-in layout)", main_pane);
    std::fflush(stdout);
    bare.push_back(a);
    desktop.push_back(b);
  }
  std::printf("median settled: bare window %.0f ms | lumox-desktop home %.0f ms | ratio %.2f\n", median(bare),
              median(desktop), median(desktop) / median(bare));
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

void print(const char* name, const Reading& r) {
  std::printf(
      "  %-14s first pixels %6.0f ms | first screen's colour %6.0f ms | text %6.0f ms | white frame %s |"
      " colours:",
      name, r.first_change_ms, r.first_screen_ms, r.first_text_ms, r.white ? "yes" : "no ");
  for (const auto& [ms, colour] : r.colours) std::printf(" %.0f #%06lx", ms, colour);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  const auto bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %ld cores, load average %s\n", date, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  if (argc > 2 && std::string(argv[2]) == "home") {
    const int rc = settled_home(d, rounds, bin);
    XCloseDisplay(d);
    return rc;
  }

  lumox::test::DesktopSandbox box;
  std::vector<double> bare, desktop, text;
  for (int i = 0; i < rounds; ++i) {
    auto a = measure(d, {(bin / "lumox-bare-window").string()}, box.env, false);
    print("bare window", a);
    auto b = measure(d, {box.desktop().string()}, box.env, true);
    print("lumox-desktop", b);
    bare.push_back(a.first_screen_ms);
    desktop.push_back(b.first_screen_ms);
    text.push_back(b.first_text_ms);
  }
  std::printf("median first screen's colour: bare window %.0f ms | lumox-desktop %.0f ms | ratio %.2f\n", median(bare),
              median(desktop), median(desktop) / median(bare));
  std::printf("median lumox-desktop loading line: %.0f ms, %.2f x the bare window's page\n", median(text),
              median(text) / median(bare));
  std::printf("load average at the end: %s\n", load_average().c_str());
  XCloseDisplay(d);
  return 0;
}
