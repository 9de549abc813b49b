// Terminal session benchmark through the real window: a page script counts the payloads of the
// "shell-data:" events while a child writes a large file to its terminal, and times keys from
// shell_write to their echo in the page. Run under xvfb-run (see README.md).
//
//   lumox-terminal-page-bench [megabytes=100] [echo-rounds=1000]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/desktop_harness.hpp"

extern char** environ;

namespace {

double cat_to_dev_null_seconds(const std::string& file) {
  const auto t0 = std::chrono::steady_clock::now();
  std::string sh = "/bin/sh", c = "-c", script = "cat '" + file + "' > /dev/null";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (!lumox::test::have_display()) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  lumox::test::DesktopSandbox box;
  const std::string file = (box.root() / "data.txt").string();
  {
    std::string line(99, 'x');
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < megabytes * 1000 * 1000 / line.size(); ++i) out << line;
  }
  const auto size = std::filesystem::file_size(file);
  lumox::test::WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 600000}});

  // Output processing is off so the terminal passes the bytes unchanged; the clock runs in the page
  // from the spawn call to the exit event, which comes after every data event.
  auto tp = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      let bytes = 0, events = 0;
      await ipc.listen('shell-data:tp', (e) => { bytes += e.payload.length; events += 1; });
      const exit = new Promise((resolve) => ipc.listen('shell-exit:tp', () => resolve()));
      const t0 = performance.now();
      await ipc.invoke('shell_spawn', { id: 'tp', cmd: '/bin/sh',
        args: ['-c', "stty -opost -echo; cat '" + arguments[0] + "'"], cwd: null, cols: 80, rows: 24 });
      await exit;
      done({ ms: performance.now() - t0, bytes, events });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                             nlohmann::json::array({file}));
  if (tp.contains("failed")) {
    std::fprintf(stderr, "throughput run failed: %s\n", tp.dump().c_str());
    return 1;
  }
  const double seconds = tp["ms"].get<double>() / 1000.0;
  const double cat_s = cat_to_dev_null_seconds(file);
  std::printf("into the page: %llu of %llu bytes in %.3f s (%llu events) = %.1f MB/s\n",
              tp["bytes"].get<unsigned long long>(), static_cast<unsigned long long>(size), seconds,
              tp["events"].get<unsigned long long>(), static_cast<double>(size) / seconds / 1e6);
  std::printf("cat > /dev/null: %.3f s = %.1f MB/s; page/cat ratio %.4f\n", cat_s,
              static_cast<double>(size) / cat_s / 1e6, cat_s / seconds);

  auto echo = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const rounds = arguments[0];
    (async () => {
      let waiting = null;
      await ipc.listen('shell-data:echo', () => { if (waiting) { const w = waiting; waiting = null; w(); } });
      await ipc.invoke('shell_spawn', { id: 'echo', cmd: '/bin/cat', args: [], cwd: null, cols: 80, rows: 24 });
      const times = [];
      for (let i = 0; i < rounds; i++) {
        const arrived = new Promise((resolve) => { waiting = resolve; });
        const t0 = performance.now();
        await ipc.invoke('shell_write', { id: 'echo', data: String.fromCharCode(97 + (i % 26)) });
        await arrived;
        times.push(performance.now() - t0);
      }
      await ipc.invoke('shell_close', { id: 'echo' });
      times.sort((a, b) => a - b);
      const at = (p) => times[Math.floor(p * (times.length - 1))];
      done({ p50: at(0.5), p99: at(0.99), max: times[times.length - 1] });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                               nlohmann::json::array({rounds}));
  if (echo.contains("failed")) {
    std::fprintf(stderr, "echo run failed: %s\n", echo.dump().c_str());
    return 1;
  }
  std::printf("echo in the page (%d keys): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", rounds, echo["p50"].get<double>(),
              echo["p99"].get<double>(), echo["max"].get<double>());
  s.end();
  return 0;
}
