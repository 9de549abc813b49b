// Terminal benchmark through the real window, with its yardsticks in the same run: how fast a
// child's output reaches the page of lumox-desktop (counted by a page script), in turns with the
// bare terminal (the same child, its master read in 64 KiB reads, nothing else), after a bare
// WebKitGTK page (lumox-bare-page: one script evaluation per 64 KiB) on its own; then how long a key
// takes from shell_write to its echo in the page, alone and while another session floods the
// page, taken in turns as well. Run under xvfb-run (see README.md).
//
//   lumox-terminal-page-bench [megabytes=100] [rounds=3] [echo-keys=1000]  (echo-keys=0: throughput only)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/desktop_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumox::bench;

// lumox-bare-page as a child, driven through its standard input.
class BarePage {
 public:
  explicit BarePage(const std::string& program) : child_({program}) {}

  // Characters counted and seconds taken.
  std::pair<double, double> run(const std::string& file) {
    double count = 0, seconds = 0;
    if (std::sscanf(child_.ask("run " + file).c_str(), "%lf %lf", &count, &seconds) != 2) std::abort();
    return {count, seconds};
  }

 private:
  LineChild child_;
};

// The real window: a page script counts the payloads of the session's data events; the clock runs
// in the page from the spawn call to the exit event, which comes after every data event.
std::pair<double, double> window_run(lumox::test::WebDriverSession& s, const std::string& file, int round) {
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const id = 'tp' + arguments[1];
    (async () => {
      let bytes = 0;
      const unlisten = await ipc.listen('shell-data:' + id, (e) => { bytes += e.payload.length; });
      const exit = new Promise((resolve) => ipc.listen('shell-exit:' + id, () => resolve()));
      const t0 = performance.now();
      await ipc.invoke('shell_spawn', { id, cmd: '/bin/sh',
        args: ['-c', "stty -opost -echo; cat '" + arguments[0] + "'"], cwd: null, cols: 80, rows: 24 });
      await exit;
      const ms = performance.now() - t0;
      await unlisten();
      done({ ms, bytes });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                           nlohmann::json::array({file, round}));
  if (r.contains("failed")) {
    std::fprintf(stderr, "window run failed: %s\n", r.dump().c_str());
    std::exit(1);
  }
  return {r["bytes"].get<double>(), r["ms"].get<double>() / 1000.0};
}

struct Echo {
  double p50, p99, max, flood_mbps;
};

// Keys from shell_write to their echo event in the page; with `flood`, another session cats the
// file over and over meanwhile (the keys start once it streams).
Echo echo_run(lumox::test::WebDriverSession& s, const std::string& file, int keys, bool flood, int round) {
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const [file, keys, flood, round] = arguments;
    const echoId = 'echo' + round, floodId = 'flood' + round;
    (async () => {
      let floodBytes = 0, waiting = null;
      const subs = [];
      let floodExit = null;
      if (flood) {
        subs.push(await ipc.listen('shell-data:' + floodId, (e) => { floodBytes += e.payload.length; }));
        floodExit = new Promise((resolve) => ipc.listen('shell-exit:' + floodId, () => resolve()));
        await ipc.invoke('shell_spawn', { id: floodId, cmd: '/bin/sh',
          args: ['-c', "stty -opost -echo; while :; do cat '" + file + "'; done"], cwd: null, cols: 80, rows: 24 });
        while (floodBytes < 8e6) await new Promise((r) => setTimeout(r, 10));
      }
      subs.push(await ipc.listen('shell-data:' + echoId, () => { if (waiting) { const w = waiting; waiting = null; w(); } }));
      const echoExit = new Promise((resolve) => ipc.listen('shell-exit:' + echoId, () => resolve()));
      await ipc.invoke('shell_spawn', { id: echoId, cmd: '/bin/cat', args: [], cwd: null, cols: 80, rows: 24 });
      const times = [];
      const f0 = floodBytes, t0 = performance.now();
      for (let i = 0; i < keys; i++) {
        const arrived = new Promise((resolve) => { waiting = resolve; });
        const k0 = performance.now();
        await ipc.invoke('shell_write', { id: echoId, data: String.fromCharCode(97 + (i % 26)) });
        await arrived;
        times.push(performance.now() - k0);
      }
      const floodMbps = (floodBytes - f0) / ((performance.now() - t0) / 1000) / 1e6;
      await ipc.invoke('shell_close', { id: echoId });
      await echoExit;
      if (flood) {
        await ipc.invoke('shell_close', { id: floodId });
        await floodExit;
      }
      for (const u of subs) await u();
      times.sort((a, b) => a - b);
      const at = (p) => times[Math.floor(p * (times.length - 1))];
      done({ p50: at(0.5), p99: at(0.99), max: times[times.length - 1], floodMbps });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                           nlohmann::json::array({file, keys, flood, round}));
  if (r.contains("failed")) {
    std::fprintf(stderr, "echo run failed: %s\n", r.dump().c_str());
    std::exit(1);
  }
  return {r["p50"].get<double>(), r["p99"].get<double>(), r["max"].get<double>(), r["floodMbps"].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int keys = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round shows as it ends, also through a pipe
  if (!lumox::test::have_display()) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  const fs::path bare_page_program = fs::canonical("/proc/self/exe").parent_path() / "lumox-bare-page";

  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %ld cores, load average %s\n", date, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());

  lumox::test::DesktopSandbox box;
  const std::string file = (box.root() / "data.txt").string();
  const auto size = static_cast<double>(lumox::bench::write_sample_file(file, megabytes));
  lumox::test::WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 600000}});
  BarePage bare(bare_page_program.string());

  // The bare page first, on its own: its web process goes on working for a while after each run
  // (its collector and allocator), and a terminal measured right after it ran about a fifth slower
  // than one measured a run later. The terminal pairs below start after one run that settles it.
  std::printf("bare page, %.0f MB per run, MB/s:", size / 1e6);
  std::vector<double> page;
  for (int r = 0; r < rounds; ++r) {
    auto [page_count, page_s] = bare.run(file);
    page.push_back(size / page_s / 1e6);
    std::printf(" %.1f%s", page.back(), page_count == size ? "" : " (miscounted)");
  }
  std::printf("; median %.1f\n", median(page));

  // The bare terminal and lumox-desktop in turns, A B A ... B A: each run of lumox-desktop has a
  // bare terminal run just before and just after it, and is compared with their mean.
  std::printf("bare terminal (A) and lumox-desktop (B) in turns, %.0f MB per run, MB/s:\n", size / 1e6);
  const auto bare_terminal = [&] { return bare_pty_mbps(file, static_cast<std::size_t>(size)); };
  (void)bare_terminal();
  std::vector<double> pty{bare_terminal()}, win, ratios;
  bool lost = false;
  for (int r = 0; r < rounds; ++r) {
    auto [win_count, win_s] = window_run(s, file, r);
    win.push_back(size / win_s / 1e6);
    pty.push_back(bare_terminal());
    ratios.push_back(win.back() / ((pty[pty.size() - 2] + pty.back()) / 2));
    lost = lost || win_count != size;
    std::printf("  round %d: A %6.1f | B %6.1f | A %6.1f | B / mean of its two A %.2f%s\n", r + 1, pty[pty.size() - 2],
                win.back(), pty.back(), ratios.back(), win_count == size ? "" : " (LOST OUTPUT in the window)");
  }
  double mean_ratio = 0;
  for (double x : ratios) mean_ratio += x / static_cast<double>(ratios.size());
  std::printf(
      "  median: bare terminal %.1f | lumox-desktop %.1f; lumox-desktop / bare terminal: median %.2f, mean %.2f%s\n",
      median(pty), median(win), median(ratios), mean_ratio, lost ? "; OUTPUT WAS LOST" : "");

  if (keys > 0) std::printf("echo in the page, %d keys per run, ms:\n", keys);
  for (int r = 0; r < (keys > 0 ? 4 : 0); ++r) {
    const bool flood = r % 2 == 1;
    auto e = echo_run(s, file, keys, flood, r);
    std::printf("  %-26s p50 %5.2f | p99 %6.2f | max %7.2f", flood ? "while another session floods" : "alone", e.p50,
                e.p99, e.max);
    if (flood) std::printf(" | flood %.1f MB/s", e.flood_mbps);
    std::printf("\n");
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  s.end();
  return 0;
}
