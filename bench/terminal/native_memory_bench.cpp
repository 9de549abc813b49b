// What the window's own process keeps after terminals have printed: twenty sessions of about 10 MB
// each to listeners of the page that take the text in at once, with the page's stream reader beside
// the program (module) and without it (scripts: the text goes to the page in calls), in turns
// (module, scripts, module, scripts, ...). Pss of the window's, its web process's and its daemon's
// memory before, right after the last session's text reached the page, and 10 s later, with the
// load average.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/ports.hpp"
#include "support/resource_counts.hpp"
#include "web_process.hpp"

namespace {

using lumox::bench::memory_of;
using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;

std::string load_average() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

struct Reading {
  double native = 0, web = 0, daemon = 0;
};

// The daemon the window started: its child named lumoxd.
std::optional<pid_t> daemon_of(pid_t window) { return lumox::test::child_named(window, "lumoxd"); }

Reading read(pid_t window) {
  Reading r;
  r.native = memory_of(window).pss_mb;
  if (const auto web = lumox::test::web_process_of(window)) r.web = memory_of(*web).pss_mb;
  if (const auto daemon = daemon_of(window)) r.daemon = memory_of(*daemon).pss_mb;
  return r;
}

void run(bool module, int sessions) {
  DesktopSandbox box;
  if (!module) box.remove_page_streams();
  // The window starts its daemon as installed, on a port of its own.
  box.add_real_daemon();
  box.env["LUMOXD_PORT"] = std::to_string(lumox::test::free_port());
  WebDriverSession s(box);
  const auto pid = box.desktop_pid();
  if (!pid) std::abort();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Reading idle = read(*pid);
  auto r = s.execute_async(R"JS(
    const [n] = arguments;
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const got = new Map();
      for (let i = 0; i < n; i++) {
        const id = 'mem' + i;
        got.set(id, 0);
        await ipc.listen('shell-data:' + id, (e) => { got.set(id, got.get(id) + e.payload.length); });
        await ipc.invoke('shell_spawn', { id, cmd: '/bin/sh', args: ['-c', 'seq 1 1300000; exec sleep 100000'],
          cwd: null, cols: 80, rows: 24 });
      }
      while ([...got.values()].some((k) => k < 10e6)) await new Promise((r) => setTimeout(r, 100));
      done(true);
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                           nlohmann::json::array({sessions}));
  if (r != true) {
    std::fprintf(stderr, "%s\n", r.dump().c_str());
    std::abort();
  }
  const Reading after = read(*pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const Reading later = read(*pid);
  // BENCH_SMAPS_DIR=<folder> keeps the window's /proc/<pid>/smaps of each reading 10 s after, for
  // bench/window/smaps_diff.py.
  if (const char* dir = std::getenv("BENCH_SMAPS_DIR"); dir && *dir) {
    static int turn = 0;
    std::ifstream in("/proc/" + std::to_string(*pid) + "/smaps");
    std::ofstream(std::string(dir) + "/" + std::to_string(++turn) + (module ? "-module" : "-scripts")) << in.rdbuf();
  }
  std::printf(
      "%-7s native Pss %6.1f -> %6.1f -> %6.1f MB (+%.1f 10 s after) | web %6.1f -> %6.1f -> %6.1f | "
      "daemon %5.1f -> %5.1f -> %5.1f | load %s\n",
      module ? "module" : "scripts", idle.native, after.native, later.native, later.native - idle.native, idle.web,
      after.web, later.web, idle.daemon, after.daemon, later.daemon, load_average().c_str());
  // BENCH_TRIM_PROBE=1 then has gdb call malloc_trim(0) in the window's process and reads it again:
  // what that gives back was free memory the allocator kept, what stays is still referenced.
  if (const char* probe = std::getenv("BENCH_TRIM_PROBE"); probe && *probe == '1') {
    const std::string command =
        "gdb -q -p " + std::to_string(*pid) + " -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0)
      std::printf("        after malloc_trim(0): native Pss %6.1f MB\n", read(*pid).native);
  }
  std::fflush(stdout);
  s.end();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 20;
  std::printf("%d sessions of about 10 MB each (seq 1 1300000), readings idle -> after -> 10 s after\n", sessions);
  for (int round = 0; round < rounds; ++round) {
    run(true, sessions);
    run(false, sessions);
  }
}
