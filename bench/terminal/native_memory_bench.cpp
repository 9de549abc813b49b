// What the window's own process keeps after terminals have printed, with and without the page's
// stream reader beside the program (module, as installed; scripts: the text goes to the page in
// calls, the fallback of a machine where the reader cannot load), in turns (module, scripts, ...).
// Pss of the window's, its web process's and its daemon's memory idle, right after the last text
// reached the page, and 10 s later, with the load average.
//
// The setup by default is a user's: the window signed in, its workspace's store holding 50 chats,
// each open as a tab in the sidebar, and 20 Shell tabs opened one after another from the tab bar,
// each printing about 10 MB (`seq 1 1300000`) to its widget, in both of the window's layouts (the
// sidebar open and closed). `listeners` instead starts 20 sessions from a script of the page whose
// listeners take the text in at once, with no widget, in a window left on its sign-in screen.
//
//   lumox-terminal-memory-bench [rounds=2] [sessions=20] [setup=window|listeners]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell_tab.hpp"
#include "support/desktop_harness.hpp"
#include "support/private_network.hpp"
#include "support/resource_counts.hpp"
#include "web_process.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::bench::memory_of;
using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

constexpr int kChats = 50;

std::string load_average() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

struct Reading {
  double native = 0, web = 0, daemon = 0;
  double native_private = 0;  // the window's pages that no other process maps
};

// The daemon the window started: its child named lumoxd.
std::optional<pid_t> daemon_of(pid_t window) { return lumox::test::child_named(window, "lumoxd"); }

Reading read(pid_t window) {
  Reading r;
  const auto own = memory_of(window);
  r.native = own.pss_mb;
  r.native_private = own.private_mb;
  if (const auto web = lumox::test::web_process_of(window)) r.web = memory_of(*web).pss_mb;
  if (const auto daemon = daemon_of(window)) r.daemon = memory_of(*daemon).pss_mb;
  return r;
}

// The reading once the window's Pss has stayed within 1 MB for 3 s (at most 30 s): opening the
// chats leaves the window's heap to shrink back for a few seconds, which is not what it keeps.
Reading settled(pid_t window) {
  Reading last = read(window);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Reading now = read(window);
    if (now.native - last.native < 1 && last.native - now.native < 1) return now;
    last = now;
  }
  return last;
}

// Ends the benchmark through main, so that every window, driver and keyring it started ends too.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void check(const json& r, const char* what) {
  if (r != true) fail(std::string(what) + ": " + r.dump());
}

// Sessions started by a script of the page, each to a listener that takes its text in at once.
void listener_sessions(WebDriverSession& s, int sessions) {
  check(s.execute_async(R"JS(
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
                        json::array({sessions})),
        "listener sessions");
}

// Stores the chats "Chat 01" ... in the signed-in workspace through the window's own commands, then
// loads the page again, so that its start lists them as a user's window would find them.
void store_chats(WebDriverSession& s) {
  check(s.execute_async(R"JS(
    const [n] = arguments;
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      for (let i = 1; i <= n; i++) {
        const made = await ipc.invoke('create_chat', { workspace: 'org_test', model: 'llama3.1:latest' });
        const title = 'Chat ' + String(i).padStart(2, '0');
        await ipc.invoke('update_chat', { workspace: 'org_test', id: made.id, model: null, title });
      }
      done(true);
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                        json::array({kChats})),
        "storing chats");
  s.command("POST", "/refresh", json::object());
  if (!lumox::test::wait_signed_in(s)) fail("not signed in after the page's reload");
}

// Opens every stored chat as a tab from the command menu, as a user would (its "Start" button, the
// chat's title typed, its entry clicked), until the sidebar lists them all.
void open_chats(WebDriverSession& s) {
  check(s.execute_async(R"JS(
    const [n] = arguments;
    const until = (test, what) => new Promise((resolve, reject) => {
      const start = Date.now();
      const look = () => {
        const v = test();
        if (v) resolve(v);
        else if (Date.now() - start > 60000) reject(new Error('timed out: ' + what));
        else setTimeout(look, 10);
      };
      look();
    });
    // React reads an input's value through the setter it wraps, so the value goes in through the
    // element's own one, then the event it listens for.
    const setValue = (input, value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    (async () => {
      for (let i = 1; i <= n; i++) {
        const title = 'Chat ' + String(i).padStart(2, '0');
        [...document.querySelectorAll('.side button')].find((b) => b.textContent.includes('Start')).click();
        const input = await until(() => document.querySelector('.cmd-input'), 'command menu');
        setValue(input, title);
        const entry = await until(() => [...document.querySelectorAll('.cmd-item')].find((b) => b.textContent.includes(title)), title);
        entry.click();
        await until(() => !document.querySelector('.cmd-input'), 'menu closed');
        await until(() => document.querySelectorAll('.tab-strip [role="tab"]').length >= i, 'tab ' + i);
      }
      // The sidebar's rows carry the chat's title as their tooltip.
      await until(() => document.querySelectorAll('.side .recents [title^="Chat "]').length === n, 'the sidebar');
      done(true);
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                        json::array({kChats})),
        "opening chats");
}

// Closes the sidebar with its shortcut, the window's other layout.
void close_sidebar(WebDriverSession& s) {
  s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: '\\\\', ctrlKey: true, bubbles: true }))");
  if (s.wait_until("return !!document.querySelector('.app.side-closed')").is_null()) fail("the sidebar did not close");
}

std::string by_xpath(WebDriverSession& s, const std::string& xpath) {
  return s.command("POST", "/element", {{"using", "xpath"}, {"value", xpath}}).begin().value().get<std::string>();
}

// Shell tabs as a user fills them: each opened from the tab bar in turn, printing about 10 MB of
// `seq` and showing its marker before the next one opens.
void fill_tabs(WebDriverSession& s, int tabs) {
  for (int k = 1; k <= tabs; ++k) {
    const std::string number = std::to_string(k);
    s.click_css(".tab-add");
    s.click(by_xpath(s, "//button[contains(., 'Shell')]"));
    s.click(by_xpath(s, "//button[contains(., 'Claude Code shell')]"));
    check(s.execute_async(lumox::bench::kRunInShellTab,
                          json::array({"shell_" + number, "seq 1 1300000; echo T" + number + "\r", "T" + number})),
          "tab");
  }
}

enum class Layout { none, sidebar_open, sidebar_closed };

void run(bool module, Layout layout, int sessions) {
  DesktopSandbox box;
  if (!module) box.remove_page_streams();
  // The window starts its daemon as installed, on its fixed port in the benchmark's network.
  box.add_real_daemon();
  std::unique_ptr<lumox::test::SandboxKeyring> keyring;
  if (layout != Layout::none) {
    const fs::path claude = box.root() / "bin" / "claude";
    std::ofstream(claude) << "#!/bin/sh\nPS1='$ ' exec /bin/bash --norc --noprofile -i\n";
    fs::permissions(claude, fs::perms::owner_all);
    keyring = std::make_unique<lumox::test::SandboxKeyring>(
        box, lumox::test::signed_in_session({{"id", "user_b"}, {"first_name", "B"}, {"email", "b@c.d"}}));
  }
  WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 900000}});
  const auto pid = box.desktop_pid();
  if (!pid) fail("no window");
  if (layout != Layout::none) {
    if (!lumox::test::wait_signed_in(s))
      fail("never signed in; the page shows: " + s.execute("return document.body.innerText").dump());
    store_chats(s);
    open_chats(s);
    if (layout == Layout::sidebar_closed) close_sidebar(s);
  }
  const Reading idle = settled(*pid);
  if (layout == Layout::none) listener_sessions(s, sessions);
  else fill_tabs(s, sessions);
  const Reading after = read(*pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const Reading later = read(*pid);
  const char* way = module ? "module" : "scripts";
  const char* shape = layout == Layout::none           ? "listeners"
                      : layout == Layout::sidebar_open ? "sidebar open"
                                                       : "sidebar closed";
  // BENCH_SMAPS_DIR=<folder> keeps the window's /proc/<pid>/smaps of each reading 10 s after, for
  // bench/window/smaps_diff.py.
  if (const char* dir = std::getenv("BENCH_SMAPS_DIR"); dir && *dir) {
    static int turn = 0;
    std::ifstream in("/proc/" + std::to_string(*pid) + "/smaps");
    std::ofstream(std::string(dir) + "/" + std::to_string(++turn) + "-" + way) << in.rdbuf();
  }
  std::printf(
      "%-7s %-14s native Pss %6.1f -> %6.1f -> %6.1f MB (%+.1f 10 s after) | web %6.1f -> %6.1f -> %6.1f | "
      "daemon %5.1f -> %5.1f -> %5.1f | native private %6.1f -> %6.1f -> %6.1f (%+.1f) | load %s\n",
      way, shape, idle.native, after.native, later.native, later.native - idle.native, idle.web, after.web, later.web,
      idle.daemon, after.daemon, later.daemon, idle.native_private, after.native_private, later.native_private,
      later.native_private - idle.native_private, load_average().c_str());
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
  const std::string setup = argc > 3 ? argv[3] : "window";
  if (setup != "window" && setup != "listeners") {
    std::fprintf(stderr, "setup is window or listeners, not %s\n", setup.c_str());
    return 2;
  }
  // The window probes the daemon's fixed port before it starts its own: a network namespace of the
  // benchmark's own keeps other programs on the machine out of that.
  if (auto failure = lumox::test::enter_private_network(); !failure.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", failure.c_str());
    return 2;
  }
  char date[64] = "?";
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  std::printf(
      "%s, load %s: %d sessions of about 10 MB each (seq 1 1300000), %s, readings idle -> after -> 10 s after\n", date,
      load_average().c_str(), sessions,
      setup == "window" ? "Shell tabs of a window signed in with 50 chats open" : "listeners of the page");
  try {
    for (int round = 0; round < rounds; ++round) {
      if (setup == "listeners") {
        run(true, Layout::none, sessions);
        run(false, Layout::none, sessions);
        continue;
      }
      for (const Layout layout : {Layout::sidebar_open, Layout::sidebar_closed}) {
        run(true, layout, sessions);
        run(false, layout, sessions);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumox-terminal-memory-bench: %s\n", e.what());
    return 1;
  }
}
