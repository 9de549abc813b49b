// Terminal output measured at the screen: the time from a command typed into a terminal tab of the
// real window (`seq 1 N; echo <marker>`, through the page's own terminal widget) until the marker's
// row shows among the terminal's rows, side by side in one run, in turns, with its yardsticks:
//
//   pty       the bare terminal: `seq 1 N` on a terminal with its default output processing, the
//             master read in 64 KiB reads, nothing else;
//   ceiling   the widget's own ceiling here: the same xterm.js in a bare WebKitGTK window
//             (lumox-xterm-page), the same text fed from memory with the desktop's watermarks,
//             its layers painted as the window paints them on this machine;
//   module    lumox-desktop as installed, its page's stream reader beside it;
//   scripts   lumox-desktop without it (the text goes to the page in scripts);
//   no-comp   lumox-desktop as installed, with WebKit's accelerated compositing off
//             (LUMOX_COMPOSITING=off), and the ceiling page so too, as its yardstick;
//   chromium  the ceiling page in headless Chromium, when Debian's chromium is installed.
//
// The web processes' processor time per MB is noted for each WebKit run. With LUMOX_BENCH_PERF set to
// a folder, each window's web process is also recorded by `perf record -g` over its runs, one file
// per window and size, for a profile of where the page's time went.
// Every round runs each of them once per size, in that order, so that each lumox-desktop run has a
// ceiling run just before it. Then key echo at the screen: the time from shell_write of one key until
// the key shows in the tab's rows, in a second tab alone and while the first tab (hidden) floods, and
// in the flooding tab itself, in turns, for each lumox-desktop. Run under xvfb-run (see README.md).
//
//   lumox-terminal-screen-bench [megabytes=1,10,30] [rounds=3] [echo-keys=200]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "chromium_page.hpp"
#include "lib/platform/graphics.hpp"
#include "shell_tab.hpp"
#include "support/desktop_harness.hpp"
#include "support/private_network.hpp"
#include "web_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = lumox::desktop::platform;
using namespace lumox::bench;
using nlohmann::json;

// lumox-xterm-page as a child: each command gives one line, the milliseconds it took.
class CeilingPage {
 public:
  CeilingPage(const std::string& program, const std::string& js, const std::string& css,
              const std::vector<std::string>& env = {})
      : child_({program, js, css}, env) {}
  pid_t pid() const { return child_.pid(); }
  double command(const std::string& text) {
    const std::string answer = child_.ask(text);
    char* end = nullptr;
    const double ms = std::strtod(answer.c_str(), &end);
    if (end == answer.c_str()) throw std::runtime_error("ceiling page: " + answer);
    return ms;
  }
  std::string ask(const std::string& text) { return child_.ask(text); }

 private:
  LineChild child_;
};

std::string by_xpath(lumox::test::WebDriverSession& s, const std::string& xpath) {
  return s.command("POST", "/element", {{"using", "xpath"}, {"value", xpath}}).begin().value().get<std::string>();
}

// A signed-in lumox-desktop with one terminal tab running bash, on show.
struct Desktop {
  lumox::test::DesktopSandbox box;
  std::unique_ptr<lumox::test::SandboxKeyring> keyring;
  std::unique_ptr<lumox::test::WebDriverSession> s;
  int cols = 0, rows = 0;

  // `compositing`: the user's LUMOX_COMPOSITING ("on" or "off"), none for the program's own choice.
  // `collect_garbage`: with the benchmarks' collector module beside the page's stream reader.
  // `anchor`: a folder holding another build's lumox-desktop and liblumox-page-streams.so, run
  // instead of this build's (for comparing two builds in one run).
  // `first_tab`: false leaves the window on its home screen until open_first_tab().
  explicit Desktop(bool page_streams, const char* compositing = nullptr, bool collect_garbage = false,
                   const fs::path& anchor = {}, bool first_tab = true) {
    if (!page_streams) box.remove_page_streams();
    if (!anchor.empty()) {
      // The sandbox's files are hard links to the build's: unlink them before copying over them.
      const fs::path module = box.root() / "lib" / "lumox-desktop" / "web-extensions" / "liblumox-page-streams.so";
      fs::remove(box.desktop());
      fs::copy_file(anchor / "lumox-desktop", box.desktop());
      if (page_streams) {
        fs::remove(module);
        fs::copy_file(anchor / "liblumox-page-streams.so", module);
      }
    }
    if (compositing) box.env["LUMOX_COMPOSITING"] = compositing;
    // The engine's and the software GL's own switches given to the bench (WEBKIT_…, JSC_…, GALLIUM_…,
    // LP_…, MESA_…) reach the window as they reach the bare page, so that a reading can be taken
    // without one of their parts, or with the engine's debugging aids.
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      for (const char* prefix : {"WEBKIT_", "JSC_", "GALLIUM_", "LP_", "MESA_"})
        if (entry.rfind(prefix, 0) == 0 && eq != std::string::npos) box.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (collect_garbage) {
      const fs::path module = LUMOX_BENCH_COLLECTOR;
      fs::copy_file(module, box.root() / "lib" / "lumox-desktop" / "web-extensions" / module.filename());
    }
    // The first window starts the daemon on its port; the others find it there.
    box.add_real_daemon();
    {
      std::ofstream script(box.root() / "bin" / "claude");
      script << "#!/bin/sh\nPS1='$ ' exec /bin/bash --norc --noprofile -i\n";
    }
    fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
    {
      // Floods the rows above the last while the last row shows what is typed, as an agent's tool
      // keeps its input line under output that streams: the rows above are painted over and over
      // (cursor home, then one line per row, each erased to its end) from a file of 12 MB of such
      // pages, written a page at a time in a loop. Control-U empties the typed line; Control-C ends
      // it all. A page goes in one write, which the terminal never interleaves with another: a
      // typed line's output landing inside a page's cursor home would cut it off, and the page
      // would then scroll over the last row.
      std::ofstream script(box.root() / "bin" / "flood-echo");
      script << R"SH(#!/bin/bash
rows=$(stty size | cut -d' ' -f1)
pages="$HOME/flood-pages"
[ -s "$pages" ] || { awk -v rows="$rows" 'BEGIN {
  for (p = 0; p < 4000; p++) {
    printf "\033[H"
    for (r = 1; r < rows; r++) {
      printf "page %6d row %3d: the quick brown fox jumps over the lazy dog\033[K", p, r
      if (r < rows - 1) printf "\r\n"
    }
  }
}' > "$pages.new" && mv "$pages.new" "$pages"; }
page=$(( $(stat -c %s "$pages") / 4000 ))
stty -echo -icanon min 1
trap 'trap - TERM; printf "\e[%d;1H\r\n" "$rows"; stty sane; kill -- -$$' INT
printf '\e[2J'
( while :; do dd if="$pages" bs="$page" status=none; done ) &
typed=
while IFS= read -r -n1 -d '' k; do
  if [ "$k" = $'\x15' ]; then typed=; else typed+=$k; fi
  printf '\e7\e[%d;1H\e[2K> %s\e8' "$rows" "$typed"
done
)SH";
    }
    fs::permissions(box.root() / "bin" / "flood-echo", fs::perms::owner_all);
    keyring = std::make_unique<lumox::test::SandboxKeyring>(box);
    keyring->store_session(lumox::test::signed_in_session({{"id", "user_b"}, {"first_name", "B"}, {"email", "b@c.d"}}));
    s = std::make_unique<lumox::test::WebDriverSession>(box);
    s->command("POST", "/timeouts", {{"script", 900000}});
    if (!lumox::test::wait_signed_in(*s)) fail("never signed in");
    if (first_tab) open_first_tab();
  }
  void open_first_tab() {
    s->click_css(".tab-add");
    s->click(by_xpath(*s, "//button[contains(., 'Shell')]"));
    s->click(by_xpath(*s, "//button[contains(., 'Claude Code shell')]"));
    if (s->wait_until("return [...document.querySelectorAll('.shell-view .xterm-rows > div')]"
                      ".some((r) => r.textContent.startsWith('$'))")
            .is_null())
      fail("no prompt");
    const fs::path size = box.root() / "size";
    type("stty size > '" + size.string() + "'\r");
    for (int i = 0; i < 600 && (!fs::exists(size) || fs::file_size(size) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(size) >> rows >> cols;
  }
  // Ends the benchmark through main, so that every window, driver and page it started is ended too.
  [[noreturn]] static void fail(const char* what) { throw std::runtime_error(std::string("desktop: ") + what); }
  void type(const std::string& data) {
    auto r = s->invoke("shell_write", {{"id", "shell_1"}, {"data", data}});
    if (!r.value("ok", false)) fail("shell_write failed");
  }
  void open_second_tab() {
    s->click_css(".tab-add");
    s->click(by_xpath(*s, "//button[contains(., 'Shell')]"));
    s->click(by_xpath(*s, "//button[contains(., 'Claude Code shell')]"));
    if (s->wait_until("return [...document.querySelectorAll('[data-shell-id=\"shell_2\"] .xterm-rows > div')]"
                      ".some((r) => r.textContent.startsWith('$'))")
            .is_null())
      fail("no prompt in the second tab");
  }
  // Shows the tab by clicking it in the tab bar (the tabs are in opening order).
  void show_tab(int index) {
    s->execute("document.querySelectorAll('.tab-strip [role=\"tab\"]')[arguments[0]].click()", json::array({index}));
    if (s->wait_until("return getComputedStyle(document.querySelector('[data-shell-id=\"shell_" +
                      std::to_string(index + 1) + "\"]')).display !== 'none'")
            .is_null())
      fail("the tab did not show");
  }
  // The times of each key from its shell_write into `tab` until the tab's rows show it on the screen,
  // and the parts of that way: until shell_write answered, and until the echo reached a listener of
  // the page (one of its own, beside the widget's). The keys go one at a time onto a line that is
  // emptied (Control-U) every 40 keys: the prompt's line of bash (`status` false), or the last row,
  // which the flooding program (flood-echo) keeps for what was typed (`status` true).
  struct Echo {
    std::vector<double> screen, listener, reply;
    json trace;  // with a front end that records its widgets' work (see README.md), what it did per key
  };
  Echo echo(const std::string& tab, int keys, bool status) {
    // Forty keys to a line, one line per script, so that no script runs for long on a busy machine.
    Echo all;
    for (int left = keys; left > 0; left -= 40) {
      Echo line = echo_line(tab, std::min(left, 40), status);
      for (auto [to, from] : {std::pair{&all.screen, &line.screen}, std::pair{&all.listener, &line.listener},
                              std::pair{&all.reply, &line.reply}})
        to->insert(to->end(), from->begin(), from->end());
      if (line.trace.is_array()) {
        if (!all.trace.is_array()) all.trace = json::array();
        for (auto& p : line.trace) all.trace.push_back(p);
      }
    }
    return all;
  }
  Echo echo_line(const std::string& tab, int keys, bool status) {
    auto r = s->execute_async(R"JS(
      const [tab, keys, status, raw] = arguments;
      window.__lumoxTraceRaw = raw;
      const ipc = window.__LUMOX_IPC__;
      const rows = document.querySelector(`[data-shell-id="${tab}"] .xterm-rows`);
      const clean = (row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd();
      const shows = status
        ? (text) => !!rows.lastElementChild && clean(rows.lastElementChild) === text
        : (text) => [...rows.children].some((row) => clean(row) === text);
      // A key whose echo never shows ends the run with what the rows and the listener had instead.
      const until = (text) => new Promise((resolve, reject) => {
        if (shows(text)) return resolve();
        const o = new MutationObserver(() => { if (shows(text)) { o.disconnect(); clearTimeout(t); resolve(); } });
        const t = setTimeout(() => {
          o.disconnect();
          const last = rows.lastElementChild ? clean(rows.lastElementChild) : null;
          reject(new Error(`no ${JSON.stringify(text)} after 30 s; last row ${JSON.stringify(last)}; ` +
                           `the listener's last text ${JSON.stringify(tail)}`));
        }, 30000);
        o.observe(rows, { childList: true, subtree: true, characterData: true });
      });
      // What the page's listeners get: the echo is in the text once it holds the key (bash) or the
      // typed line's end (the flooding program ends it with ESC 8).
      let wanted = null, seen = '', arrived = 0, tail = '';
      const heard = (e) => {
        tail = (tail + e.payload).slice(-200);
        if (wanted === null) return;
        seen = (seen + e.payload).slice(-8192);
        if (seen.includes(wanted)) { arrived = performance.now(); wanted = null; }
      };
      (async () => {
        const unlisten = await ipc.listen('shell-data:' + tab, heard);
        const prefix = status ? '> ' : '$ ';
        const keyTimes = [];
        let typed = '';
        await ipc.invoke('shell_write', { id: tab, data: '\x15' });
        await until(prefix.trimEnd());
        for (let i = 0; i < keys; i++) {
          // A key comes at any moment, not just after a frame: the wait for the next frame is then
          // what it is for someone typing.
          await new Promise((r) => setTimeout(r, Math.random() * 17));
          typed += 'k';
          seen = '';
          arrived = 0;
          wanted = status ? '> ' + typed + '\x1b8' : 'k';
          const t0 = performance.now();
          await ipc.invoke('shell_write', { id: tab, data: 'k' });
          const reply = performance.now();
          await until(prefix + typed);
          const shown = performance.now();
          keyTimes.push([t0, reply, arrived || shown, shown]);
        }
        await ipc.invoke('shell_write', { id: tab, data: '\x15' });
        await unlisten();
        const trace = window.__lumoxTrace;
        let parts = null;
        if (trace) {
          // Per key: when the widget was given the echo and had parsed it, when it next rendered,
          // and how much parsing of any tab ran meanwhile (the longest single piece too).
          const ev = trace.ev.splice(0);
          trace.last = ev;
          parts = keyTimes.map(([t0, , arrivedAt, shown]) => {
            const w = ev.find((e) => e[0] === 'write' && e[1] === tab && e[3] >= arrivedAt - 1 && e[3] <= shown);
            const rendered = w && ev.find((e) => e[0] === 'render' && e[1] === tab && e[3] >= w[4]);
            let own = 0, other = 0, longest = 0;
            for (const e of ev) {
              if (e[0] !== 'parse' || e[4] < t0 || e[3] > shown) continue;
              const d = Math.min(e[4], shown) - Math.max(e[3], t0);
              if (e[1] === tab) own += d; else other += d;
              longest = Math.max(longest, e[4] - e[3]);
            }
            return [w ? w[3] - t0 : -1, w ? w[4] - t0 : -1, rendered ? rendered[3] - t0 : -1, own, other, longest];
          });
        }
        done({ keys: keyTimes, parts, raw: window.__lumoxTraceRaw ? trace && trace.last : null });
      })().catch((e) => done({ failed: String(e) }));
    )JS",
                              json::array({tab, keys, status, std::getenv("BENCH_TRACE_FILE") != nullptr}));
    if (!r.is_object() || !r.contains("keys")) fail(r.dump().c_str());
    Echo e;
    for (const auto& k : r["keys"]) {
      const double t0 = k[0].get<double>();
      e.reply.push_back(k[1].get<double>() - t0);
      e.listener.push_back(k[2].get<double>() - t0);
      e.screen.push_back(k[3].get<double>() - t0);
    }
    e.trace = r["parts"];
    if (const char* f = std::getenv("BENCH_TRACE_FILE"); f && r["raw"].is_array()) {
      static int n = 0;
      std::ofstream(std::string(f) + "." + std::to_string(++n) + ".json")
          << json({{"keys", r["keys"]}, {"ev", r["raw"]}}).dump();
    }
    return e;
  }
  // How long the page waits for an animation frame (when the widget's renderer writes its rows):
  // asked for after a quiet spell of 30 to 90 ms, as a key's echo asks for one, and asked for again
  // from each frame (the spacing of frames in a row). Milliseconds.
  std::pair<std::vector<double>, std::vector<double>> frame_waits(int n) {
    auto r = s->execute_async(R"JS(
      const [n] = arguments;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      (async () => {
        const first = [], spacing = [];
        for (let i = 0; i < n; i++) {
          await new Promise((r) => setTimeout(r, 30 + Math.random() * 60));
          const t0 = performance.now();
          await frame();
          const t1 = performance.now();
          first.push(t1 - t0);
          await frame();
          spacing.push(performance.now() - t1);
        }
        done([first, spacing]);
      })().catch((e) => done({ failed: String(e) }));
    )JS",
                              json::array({n}));
    if (!r.is_array()) fail(r.dump().c_str());
    return {r[0].get<std::vector<double>>(), r[1].get<std::vector<double>>()};
  }
  // Twenty sessions, each printing about 10 MB to a listener that takes it in at once, then idle.
  void twenty_sessions() {
    auto r = s->execute_async(R"JS(
      const ipc = window.__LUMOX_IPC__;
      (async () => {
        const got = new Map();
        for (let i = 0; i < 20; i++) {
          const id = 'mem' + i;
          got.set(id, 0);
          await ipc.listen('shell-data:' + id, (e) => { got.set(id, got.get(id) + e.payload.length); });
          await ipc.invoke('shell_spawn', { id, cmd: '/bin/sh', args: ['-c', 'seq 1 1300000; exec sleep 100000'],
            cwd: null, cols: 80, rows: 24 });
        }
        while ([...got.values()].some((n) => n < 10e6)) await new Promise((r) => setTimeout(r, 100));
        done(true);
      })().catch((e) => done({ failed: String(e) }));
    )JS");
    if (r != true) fail(r.dump().c_str());
  }
  // Terminal tabs as a user fills them: `tabs` tabs (the first is already open), each opened in
  // turn, printing `lines` lines of `seq` and showing its marker before the next one opens.
  void fill_tabs(int tabs, long lines, int first = 1) {
    for (int k = first; k <= tabs; ++k) {
      const std::string number = std::to_string(k);
      const std::string id = std::string("shell_").append(number), marker = std::string("T").append(number);
      std::string command = "seq 1 ";
      command += std::to_string(lines) + "; echo " + marker + "\r";
      if (k > 1) {
        s->click_css(".tab-add");
        s->click(by_xpath(*s, "//button[contains(., 'Shell')]"));
        s->click(by_xpath(*s, "//button[contains(., 'Claude Code shell')]"));
      }
      auto r = s->execute_async(lumox::bench::kRunInShellTab, json::array({id, command, marker}));
      if (r != true) fail(r.dump().c_str());
    }
  }
  // Milliseconds from sending the command to the marker's row on the screen.
  double run(const std::string& command, const std::string& marker) {
    auto r = s->execute_async(R"JS(
      const [data, marker] = arguments;
      const onScreen = () => [...document.querySelectorAll('.shell-view .xterm-rows > div')]
        .some((row) => row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, '') === marker);
      const t0 = performance.now();
      // The frames in which the widget drew meanwhile: animation frames whose shown tab's first and
      // last rows differ from the frame before's. Output that scrolls moves the first row in every
      // frame it draws, and two reads a frame cost the page nothing to speak of, where an observer
      // of every change to the rows had the engine keep a record of thousands of changes a frame.
      let frames = 0, counting = true, last = null;
      const edges = () => {
        const rows = document.querySelector('.shell-view:not([style*="none"]) .xterm-rows');
        if (!rows || !rows.firstElementChild) return null;
        return rows.firstElementChild.textContent + '\n' + rows.lastElementChild.textContent;
      };
      const tick = () => {
        const now = edges();
        if (now !== last) frames++;
        last = now;
        if (counting) requestAnimationFrame(tick);
      };
      last = edges();
      requestAnimationFrame(tick);
      // With the widget's trace built in (widget-trace.diff), what the page did meanwhile.
      const summary = () => {
        const trace = window.__lumoxTrace;
        if (!trace) return null;
        const ev = trace.ev.filter((e) => e[3] >= t0);
        trace.ev.length = 0;
        const parses = ev.filter((e) => e[0] === 'parse');
        return { renders: ev.filter((e) => e[0] === 'render').length, parses: parses.length,
                 parse_ms: parses.reduce((a, e) => a + e[4] - e[3], 0),
                 units: parses.reduce((a, e) => a + e[2], 0) };
      };
      window.__LUMOX_IPC__.invoke('shell_write', { id: 'shell_1', data }).then(() => {
        const look = () => {
          if (!onScreen()) return requestAnimationFrame(look);
          const ms = performance.now() - t0;
          counting = false;
          done({ ms, frames, ...(summary() ?? {}) });
        };
        look();
      }, (e) => done({ failed: String(e) }));
    )JS",
                              json::array({command, marker}));
    if (r.is_object() && r.contains("frames") && r["ms"].get<double>() > 0)
      frames_per_second = r["frames"].get<double>() * 1000 / r["ms"].get<double>();
    if (r.is_object() && r.contains("renders")) {
      std::printf("    widget: %.0f ms, %d renders, %d parses, %.0f ms parsing, %.0f units\n", r["ms"].get<double>(),
                  r["renders"].get<int>(), r["parses"].get<int>(), r["parse_ms"].get<double>(),
                  r["units"].get<double>());
      return r["ms"].get<double>();
    }
    if (!r.is_object() || !r.contains("ms")) fail(r.dump().c_str());
    return r["ms"].get<double>();
  }
  // The frames a second the widgets drew through the last run().
  double frames_per_second = 0;
};

// `seq 1 n` as a terminal with its default output processing gives it (CR LF line ends).
std::string seq_output(long n) {
  std::string out;
  for (long i = 1; i <= n; ++i) (out += std::to_string(i)) += "\r\n";
  return out;
}

// The smallest count whose output is at least `megabytes` MB.
long lines_for(double megabytes) {
  long n = 0;
  double bytes = 0;
  while (bytes < megabytes * 1e6) bytes += static_cast<double>(std::to_string(++n).size() + 2);
  return n;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

double pty_seconds(long n, std::size_t want) {
  std::vector<char> buffer(64 * 1024);
  std::size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto child = start_pty_child("exec seq 1 " + std::to_string(n));
  read_until_end(child.master, buffer.data(), buffer.size(), [&](const char*, std::size_t k) { got += k; });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  child.finish();
  if (got != want) std::printf("  (the bare terminal read %zu of %zu bytes)\n", got, want);
  return s;
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // A failure unwinds the stack: the windows, drivers and pages end with their owners.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

namespace {

int run(int argc, char** argv) {
  std::vector<double> sizes{1, 10, 30};
  if (argc > 1) {
    sizes.clear();
    std::stringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');)
      if (const double mb = std::strtod(item.c_str(), nullptr); mb > 0) sizes.push_back(mb);
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int keys = argc > 3 ? std::atoi(argv[3]) : 200;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The windows' daemon listens on its fixed port: a network namespace of the benchmark's own keeps
  // it apart from anything else on the machine.
  if (auto failure = lumox::test::enter_private_network(); !failure.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", failure.c_str());
    return 2;
  }
  if (!lumox::test::have_display()) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string xterm = std::string(LUMOX_XTERM_DIR);

  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %ld cores, load average %s\n", date, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());

  Desktop module(true);
  Desktop scripts(false);
  // Another build's program beside this one's, when LUMOX_BENCH_ANCHOR names a folder holding its
  // lumox-desktop and liblumox-page-streams.so: it runs after the module in every turn.
  std::unique_ptr<Desktop> anchor;
  if (const char* dir = std::getenv("LUMOX_BENCH_ANCHOR"); dir && *dir) {
    // LUMOX_BENCH_ANCHOR_WAY=scripts runs it without its stream reader, to compare the scripts way.
    const char* way = std::getenv("LUMOX_BENCH_ANCHOR_WAY");
    const bool scripts_way = way && std::string_view(way) == "scripts";
    anchor = std::make_unique<Desktop>(!scripts_way, nullptr, false, fs::path(dir));
    std::printf("anchor: %s%s\n", dir, scripts_way ? " (without its stream reader)" : "");
  }
  // The installed program once more with WebKit's accelerated compositing off (the user's
  // LUMOX_COMPOSITING=off), to see what compositing costs on this machine's GL.
  std::unique_ptr<Desktop> flat;
  if (!sizes.empty()) flat = std::make_unique<Desktop>(true, "off");
  // The ceiling page paints its layers as the window does on this machine: the window has its web
  // process paint on the processor where OpenGL runs in software, and a ceiling painting through
  // llvmpipe instead spends its time elsewhere, so that a reading of it is of another engine set-up.
  std::vector<std::string> ceiling_env;
  {
    const platform::EnvLookup env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
    if (platform::paint_on_processor(platform::software_gl("/dev/dri", env), env))
      ceiling_env.emplace_back(std::string(platform::kProcessorPaintingVariable) + "=1");
  }
  std::printf("ceiling page: layers painted %s\n", ceiling_env.empty() ? "as the engine decides" : "on the processor");
  CeilingPage ceiling((bin / "lumox-xterm-page").string(), xterm + "/lib/xterm.js", xterm + "/css/xterm.css",
                      ceiling_env);
  ceiling.command("size " + std::to_string(module.cols) + " " + std::to_string(module.rows));
  // The ceiling page with compositing off too, so that both settings have their own yardstick.
  CeilingPage flat_ceiling((bin / "lumox-xterm-page").string(), xterm + "/lib/xterm.js", xterm + "/css/xterm.css", [&] {
    auto env = ceiling_env;
    env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return env;
  }());
  flat_ceiling.command("size " + std::to_string(module.cols) + " " + std::to_string(module.rows));
  const fs::path work = module.box.root() / "screen-bench";
  fs::create_directories(work);
  std::unique_ptr<ChromiumPage> chromium;
  if (have_chromium()) {
    chromium = std::make_unique<ChromiumPage>(xterm + "/lib/xterm.js", xterm + "/css/xterm.css", work / "chromium");
    chromium->size(module.cols, module.rows);
  } else {
    std::printf("no %s and %s: the Chromium row is left out (scripts/install-deps.sh --bench installs them)\n",
                kChromium, kChromedriver);
  }
  std::printf(
      "terminal %d x %d; MB/s on the screen (the marker's row shown), in turns per round, and the web\n"
      "process's processor time per MB (ms) after each engine's rate:\n",
      module.cols, module.rows);

  std::map<std::string, std::map<double, std::vector<double>>> rate;
  // Processor time of a web process over one run, in ms per MB.
  const auto web_pid = [](std::optional<pid_t> window) { return window ? web_process_of(*window) : std::nullopt; };
  const std::optional<pid_t> web[] = {web_pid(module.box.desktop_pid()),
                                      flat ? web_pid(flat->box.desktop_pid()) : std::nullopt, web_pid(ceiling.pid()),
                                      web_pid(flat_ceiling.pid()), web_pid(scripts.box.desktop_pid())};
  const char* perf_dir = std::getenv("LUMOX_BENCH_PERF");
  const char* feed = std::getenv("LUMOX_BENCH_FEED");
  const bool feed_from_file = feed && std::string_view(feed) == "file";
  if (feed_from_file) std::printf("the windows print the text from a file (stty -opost; cat), not seq\n");
  int marker = 0;
  for (int r = 0; r < rounds; ++r) {
    for (double mb : sizes) {
      const long n = lines_for(mb);
      const std::string text = seq_output(n);
      const double bytes = static_cast<double>(text.size());
      const fs::path file = work / "feed.txt";
      std::ofstream(file, std::ios::binary) << text << "MARK\r\n";
      auto mbps = [&](double seconds) { return bytes / seconds / 1e6; };
      // Runs one engine's run, noting its web process's processor time per MB under `what`.
      const auto timed = [&](const char* what, const std::optional<pid_t>& process, const auto& run) {
        std::optional<Profile> profile;
        if (perf_dir && *perf_dir && process)
          profile.emplace(*process,
                          fs::path(perf_dir) / (std::string(what) + "-" + std::to_string(static_cast<int>(mb)) + "mb-" +
                                                std::to_string(r + 1) + ".data"));
        const double before = process ? cpu_seconds(*process) : 0;
        const double faults_before = process ? minor_faults(*process) : 0;
        const double ms = run();
        profile.reset();
        if (process) {
          rate[std::string(what) + " cpu"][mb].push_back((cpu_seconds(*process) - before) * 1000 / (bytes / 1e6));
          rate[std::string(what) + " faults"][mb].push_back((minor_faults(*process) - faults_before) / (bytes / 1e6));
        }
        return mbps(ms / 1000);
      };
      const auto on_ceiling = [&] { return ceiling.command("run " + file.string() + " MARK"); };
      // LUMOX_BENCH_FEED=file has the windows' bash print the same bytes from a file, past the
      // terminal's output processing, instead of running seq: what the window reaches when the
      // program's own pace on a terminal (the pty row) is taken out of it.
      const fs::path window_feed = work / "window-feed.txt";
      if (feed_from_file) std::ofstream(window_feed, std::ios::binary) << text;
      const auto in_window = [&](Desktop& d) {
        const std::string m = "M" + std::to_string(++marker);
        if (feed_from_file)
          return d.run("stty -opost; cat " + window_feed.string() + "; stty opost; echo " + m + "\r", m);
        return d.run("seq 1 " + std::to_string(n) + "; echo " + m + "\r", m);
      };
      const double pty = mbps(pty_seconds(n, text.size()));
      // What each run holds besides its output: for a window, the command reaching bash and bash
      // starting it (`echo M` alone), for the ceiling page a file of the marker alone. At 1 MB a run
      // lasts a few hundred milliseconds, so this is a good part of it.
      {
        const fs::path start = work / "start.txt";
        std::ofstream(start, std::ios::binary) << "MARK\r\n";
        rate["ceiling start ms"][mb].push_back(ceiling.command("run " + start.string() + " MARK"));
        const std::pair<const char*, Desktop*> windows[] = {{"module start ms", &module},
                                                            {"scripts start ms", &scripts}};
        for (const auto& [what, d] : windows) {
          const std::string m = std::string("M").append(std::to_string(++marker));
          rate[what][mb].push_back(d->run("echo " + m + "\r", m));
        }
      }
      const double ceil = timed("ceiling", web[2], on_ceiling);
      // The window's own process too: on the scripts way its main thread hands every piece over.
      const auto window_timed = [&](const char* what, Desktop& d) {
        const auto pid = d.box.desktop_pid();
        std::optional<Profile> profile;
        if (perf_dir && *perf_dir && pid)
          profile.emplace(*pid,
                          fs::path(perf_dir) / (std::string(what) + "-window-" + std::to_string(static_cast<int>(mb)) +
                                                "mb-" + std::to_string(r + 1) + ".data"));
        const double before = pid ? cpu_seconds(*pid) : 0;
        const double ms = in_window(d);
        profile.reset();
        if (pid)
          rate[std::string(what) + " window cpu"][mb].push_back((cpu_seconds(*pid) - before) * 1000 / (bytes / 1e6));
        return ms;
      };
      const double mod = timed("module", web[0], [&] { return window_timed("module", module); });
      const double ceil2 = timed("ceiling", web[2], on_ceiling);
      const double scr = timed("scripts", web[4], [&] { return window_timed("scripts", scripts); });
      const double ceil3 = timed("ceiling", web[2], on_ceiling);
      const double nc = timed("no-comp", web[1], [&] { return in_window(*flat); });
      const double flat_ceil =
          timed("ceiling no-comp", web[3], [&] { return flat_ceiling.command("run " + file.string() + " MARK"); });
      const double chrome = chromium ? mbps(chromium->run(file.string(), "MARK") / 1000) : 0;
      double anc = 0, ceil4 = 0;
      if (anchor) {
        ceil4 = timed("ceiling", web[2], on_ceiling);
        anc = timed("anchor", web_pid(anchor->box.desktop_pid()), [&] { return in_window(*anchor); });
        rate["ceiling"][mb].push_back(ceil4);
        rate["anchor"][mb].push_back(anc);
        rate["anchor/ceiling"][mb].push_back(anc / ceil4);
      }
      // The frames a second each window's widget drew through its run.
      rate["module fps"][mb].push_back(module.frames_per_second);
      rate["scripts fps"][mb].push_back(scripts.frames_per_second);
      rate["no-comp fps"][mb].push_back(flat->frames_per_second);
      if (anchor) rate["anchor fps"][mb].push_back(anchor->frames_per_second);
      rate["pty"][mb].push_back(pty);
      rate["ceiling"][mb].push_back(ceil);
      rate["ceiling"][mb].push_back(ceil2);
      rate["module"][mb].push_back(mod);
      rate["scripts"][mb].push_back(scr);
      rate["module/ceiling"][mb].push_back(mod / ceil);
      rate["scripts/ceiling"][mb].push_back(scr / ceil2);
      rate["ceiling"][mb].push_back(ceil3);
      rate["no-comp"][mb].push_back(nc);
      rate["no-comp/ceiling"][mb].push_back(nc / ceil3);
      rate["ceiling no-comp"][mb].push_back(flat_ceil);
      rate["ceiling no-comp/ceiling"][mb].push_back(flat_ceil / ceil3);
      if (chromium) {
        rate["chromium"][mb].push_back(chrome);
        rate["module/chromium"][mb].push_back(mod / chrome);
        rate["ceiling/chromium"][mb].push_back(ceil3 / chrome);
      }
      std::printf(
          "  round %d, %5.1f MB: pty %6.1f | ceiling %5.2f | module %5.2f | ceiling %5.2f | scripts %5.2f | "
          "ceiling %5.2f | no-comp %5.2f | ceiling no-comp %5.2f | chromium %5.2f | ceiling %5.2f | "
          "anchor %5.2f | load %s\n",
          r + 1, bytes / 1e6, pty, ceil, mod, ceil2, scr, ceil3, nc, flat_ceil, chrome, ceil4, anc,
          load_average().c_str());
    }
  }
  if (!sizes.empty()) std::printf("medians:\n");
  for (const char* what : {"pty",
                           "ceiling",
                           "module",
                           "scripts",
                           "no-comp",
                           "ceiling no-comp",
                           "chromium",
                           "anchor",
                           "module/ceiling",
                           "scripts/ceiling",
                           "no-comp/ceiling",
                           "ceiling no-comp/ceiling",
                           "anchor/ceiling",
                           "module/chromium",
                           "ceiling/chromium",
                           "ceiling cpu",
                           "module cpu",
                           "scripts cpu",
                           "anchor cpu",
                           "no-comp cpu",
                           "ceiling no-comp cpu",
                           "ceiling faults",
                           "module faults",
                           "scripts faults",
                           "anchor faults",
                           "module fps",
                           "anchor fps",
                           "scripts fps",
                           "no-comp fps",
                           "module window cpu",
                           "scripts window cpu",
                           "ceiling start ms",
                           "module start ms",
                           "scripts start ms"}) {
    if (rate[what].empty()) continue;
    std::printf("  %-24s", what);
    for (double mb : sizes) std::printf(" | %4.0f MB %6.2f", mb, median(rate[what][mb]));
    std::printf("\n");
  }

  if (keys > 0) {
    std::printf(
        "echo at the screen, %d keys per run, ms from shell_write until the tab's rows show the key; beside it,"
        " until the echo reached a listener of the page, and until shell_write answered:\n",
        keys);
    std::vector<std::pair<const char*, Desktop*>> windows{{"module", &module}, {"scripts", &scripts}};
    if (anchor) windows.emplace_back("anchor", anchor.get());
    for (auto& [name, d] : windows) d->open_second_tab();
    {
      auto [first, spacing] = module.frame_waits(100);
      std::sort(first.begin(), first.end());
      std::sort(spacing.begin(), spacing.end());
      std::printf(
          "  an animation frame asked for after a quiet spell comes after p50 %.2f p99 %.2f ms (min %.2f);"
          " frames in a row %.2f ms apart (p50) | load %s\n",
          first[50], first[99], first[0], spacing[50], load_average().c_str());
    }
    auto report = [&](const char* name, const char* what, Desktop::Echo e) {
      auto at = [](std::vector<double> t, double p) {
        std::sort(t.begin(), t.end());
        return t[static_cast<std::size_t>(p * static_cast<double>(t.size() - 1))];
      };
      std::printf(
          "  %-8s %-28s screen p50 %6.2f p99 %7.2f max %7.2f | listener p50 %6.2f p99 %7.2f | reply p50 %5.2f"
          " | load %s\n",
          name, what, at(e.screen, 0.5), at(e.screen, 0.99), at(e.screen, 1), at(e.listener, 0.5), at(e.listener, 0.99),
          at(e.reply, 0.5), load_average().c_str());
      if (!e.trace.is_array()) return;
      // The front end recorded its widgets' work: the parts of the median key and of the slowest.
      std::vector<std::size_t> order(e.screen.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](auto a, auto b) { return e.screen[a] < e.screen[b]; });
      for (std::size_t i : {order[order.size() / 2], order[order.size() * 99 / 100], order.back()}) {
        const auto& p = e.trace[i];
        std::printf(
            "      key %3zu: reply %6.2f, listener %6.2f, given to the widget %6.2f, parsed %6.2f, rendered %6.2f,"
            " screen %6.2f; parsing meanwhile: this tab %6.2f, others %6.2f, longest piece %6.2f\n",
            i, e.reply[i], e.listener[i], p[0].get<double>(), p[1].get<double>(), p[2].get<double>(), e.screen[i],
            p[3].get<double>(), p[4].get<double>(), p[5].get<double>());
      }
    };
    // LUMOX_BENCH_ECHO=idle,beside,flood (any of them) runs only those of the three.
    const char* only = std::getenv("LUMOX_BENCH_ECHO");
    const auto wanted = [&](const char* kind) { return !only || !*only || std::strstr(only, kind) != nullptr; };
    for (int r = 0; r < 2; ++r) {
      if (wanted("idle"))
        for (auto& [name, d] : windows) report(name, "second tab, idle", d->echo("shell_2", keys, false));
      for (auto& [name, d] : windows) {
        if (!wanted("beside")) break;
        d->type("while :; do seq 1 3000000; done\r");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report(name, "second tab, hidden first floods", d->echo("shell_2", keys, false));
        d->type("\x03");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      for (auto& [name, d] : windows) {
        if (!wanted("flood")) break;
        d->show_tab(0);
        d->type("flood-echo\r");
        // The first run makes its pages first, with the terminal still in line mode, where the
        // Control-U that starts a line of keys would be taken by the terminal itself: wait for the flood.
        if (d->s->wait_until("return [...document.querySelectorAll('[data-shell-id=\"shell_1\"] .xterm-rows > div')]"
                             ".some((r) => r.textContent.includes('quick brown fox'))",
                             std::chrono::seconds(120))
                .is_null())
          Desktop::fail("flood-echo never flooded");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report(name, "the flooding tab itself", d->echo("shell_1", keys, true));
        d->type("\x03");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        d->show_tab(1);
      }
    }
  }
  if (!sizes.empty()) {
    const auto pid = module.box.desktop_pid();
    const double idle = pid ? rss_mb(*pid) : 0;
    module.twenty_sessions();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf(
        "memory of lumox-desktop (module): %.1f MB resident before, %.1f MB 10 s after 20 sessions of "
        "10 MB each (still open, idle) | load %s\n",
        idle, pid ? rss_mb(*pid) : 0, load_average().c_str());
  }
  // A run of chosen echo runs (LUMOX_BENCH_ECHO) is over once they are.
  if (const char* only = std::getenv("LUMOX_BENCH_ECHO"); only && *only) return 0;
  {
    // The web process 10 s after twenty terminal tabs of 10 MB each, against twenty of the same
    // widgets in a bare page fed the same text (and the same compositing), in turns.
    const long n = lines_for(10);
    const fs::path file = work / "tab.txt";
    std::ofstream(file, std::ios::binary) << seq_output(n) << "MARK\r\n";
    // Beside each reading, the script heap as the engine counts it (from the collector module),
    // and with BENCH_SMAPS_DIR a copy of the process's smaps for bench/window/smaps_diff.py.
    const char* smaps_dir = std::getenv("BENCH_SMAPS_DIR");
    int turn = 0;
    const auto report = [&](const char* what, std::optional<pid_t> process, const std::string& heap = {}) {
      const Memory m = process ? memory_of(*process) : Memory{};
      std::string script;
      if (const json h = json::parse(heap, nullptr, false); h.is_object() && h.contains("heapSize")) {
        char text[240];
        std::snprintf(
            text, sizeof text,
            " | script heap %.1f MB live, %.1f MB capacity, %.1f MB outside | malloc %.1f MB in use, %.1f MB free",
            h.value("heapSize", 0.0) / 1048576, h.value("heapCapacity", 0.0) / 1048576,
            h.value("extraMemorySize", 0.0) / 1048576, h.value("mallocInUse", 0.0) / 1048576,
            h.value("mallocFree", 0.0) / 1048576);
        script = text;
      }
      std::printf("  %-38s RSS %6.1f MB | Pss %6.1f MB%s | load %s\n", what, m.rss_mb, m.pss_mb, script.c_str(),
                  load_average().c_str());
      if (smaps_dir && process) {
        std::string name = std::to_string(turn) + "-" + what;
        std::replace(name.begin(), name.end(), ' ', '-');
        std::replace(name.begin(), name.end(), ',', '-');
        // The kernel gives /proc files no size, so they are copied by reading them.
        std::ifstream from("/proc/" + std::to_string(*process) + "/smaps");
        std::ofstream(fs::path(smaps_dir) / name) << from.rdbuf();
      }
      return m;
    };
    const auto page_heap = [](Desktop& d) {
      const json h = d.s->execute("return typeof __benchHeap === 'function' ? __benchHeap() : '{}';");
      return h.is_string() ? h.get<std::string>() : std::string();
    };
    // The window's own choices on this machine, so that the bare page composites and paints as it
    // does: the anchor is the same widgets in the same engine, as the window sets it up.
    const platform::EnvLookup env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
    const bool software = platform::software_gl("/dev/dri", env);
    const bool window_composites = platform::choose_compositing(software, env) != platform::Compositing::kOff;
    const bool processor_painting = platform::paint_on_processor(software, env);
    std::printf("the web process 10 s after 20 terminal tabs of 10 MB each (compositing %s, layers painted %s):\n",
                window_composites ? "on" : "off", processor_painting ? "on the processor" : "as the engine decides");
    std::vector<double> bare_rss, bare_pss, app_rss, app_pss;
    for (; turn < 2; ++turn) {
      {
        std::vector<std::string> env{"LUMOX_BENCH_WEB_EXTENSIONS=" +
                                     fs::path(LUMOX_BENCH_COLLECTOR).parent_path().string()};
        if (!window_composites) env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
        if (processor_painting) env.emplace_back(std::string(platform::kProcessorPaintingVariable) + "=1");
        CeilingPage bare((bin / "lumox-xterm-page").string(), xterm + "/lib/xterm.js", xterm + "/css/xterm.css", env);
        bare.command("size " + std::to_string(module.cols) + " " + std::to_string(module.rows));
        const auto web = web_pid(bare.pid());
        report("bare page, before", web, bare.ask("heap"));
        bare.command("tabs 1 " + file.string() + " MARK");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        report("bare page, one widget fed", web, bare.ask("heap"));
        bare.command("tabs 19 " + file.string() + " MARK");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const Memory m = report("bare page, 20 widgets", web, bare.ask("heap"));
        bare_rss.push_back(m.rss_mb);
        bare_pss.push_back(m.pss_mb);
        // What a full collection of the script heap leaves, a few seconds on.
        bare.command("gc");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        report("bare page, after a full collection", web, bare.ask("heap"));
        // And what the engine gives back under memory pressure (its caches, the allocators' free pages).
        bare.command("release");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report("bare page, after a release", web, bare.ask("heap"));
      }
      {
        // LUMOX_COMPOSITING given to the benchmark goes to this window (and so to the bare page too).
        Desktop tabs(true, std::getenv("LUMOX_COMPOSITING"), true, {}, false);
        const auto web = web_pid(tabs.box.desktop_pid());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        report("lumox-desktop, home screen", web, page_heap(tabs));
        tabs.open_first_tab();
        report("lumox-desktop, one tab", web, page_heap(tabs));
        tabs.fill_tabs(1, n);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        report("lumox-desktop, one tab fed", web, page_heap(tabs));
        tabs.fill_tabs(20, n, 2);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const Memory m = report("lumox-desktop, 20 tabs", web, page_heap(tabs));
        app_rss.push_back(m.rss_mb);
        app_pss.push_back(m.pss_mb);
        tabs.s->execute("if (typeof __benchCollect === 'function') __benchCollect(); return 0;");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        report("lumox-desktop, after a full collection", web, page_heap(tabs));
        tabs.s->execute("if (typeof __benchRelease === 'function') __benchRelease(); return 0;");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report("lumox-desktop, after a release", web, page_heap(tabs));
        tabs.s->end();
      }
    }
    std::printf("  lumox-desktop / bare page: RSS %.2f, %.2f | Pss %.2f, %.2f\n", app_rss[0] / bare_rss[0],
                app_rss[1] / bare_rss[1], app_pss[0] / bare_pss[0], app_pss[1] / bare_pss[1]);
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  module.s->end();
  scripts.s->end();
  if (flat) flat->s->end();
  if (anchor) anchor->s->end();
  return 0;
}

}  // namespace
