// The web process's memory over a long session of the real window: rounds of the same work (chats
// opened, one answered with a long reply, and closed; terminal tabs opened, flooded and closed),
// with the web process's memory read after each round. Memory that a round leaves behind grows the
// reading round after round; memory that is only reused levels off.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/test/bin/lumox-long-session-bench [rounds=6]
//
// It needs the test build (the harness and the loopback provider fakes). Each round is read three
// times: after BENCH_IDLE_SECONDS (default 10) of idle, as the engine's own collector left it; after
// a full collection of the page's heap; and after the engine's release under critical memory
// pressure (caches dropped, free pages handed back). The last two come from a bench-only module in
// the web process (collector_extension.cpp), so that what a round keeps is told apart from what
// only waits for the collector.
//
// Variables WEBKIT_…, GALLIUM_…, LP_… and MESA_… of the bench's environment are passed to the
// window (the engine's and the software GL's switches).
//
// BENCH_SNAPSHOTS=2,4 also takes a heap snapshot of the page after those rounds through the
// engine's remote inspector (heap_snapshot.mjs, with Node.js) and, at the end, compares the first
// and the last: the classes that grew and what keeps the objects born in between. The files go to
// BENCH_SNAPSHOT_DIR (default: the current folder).
//
// Prints one line per round: the web process's proportional set size (Pss) at each reading; after
// the release its resident size (RSS), its private pages, the change of RSS and Pss, what the C allocator
// holds for live allocations and keeps free (MiB); the page's element count and the JavaScript
// objects the page can still reach of the closed tabs (their terminal widgets and chat records,
// tracked by weak references).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_providers.hpp"
#include "support/ports.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::SandboxKeyring;
using lumox::test::WebDriverSession;
using nlohmann::json;

namespace {

// The web processes below `pid` (WebKit names them WebKitWebProcess, cut to 15 characters).
std::vector<pid_t> web_processes(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> queue{pid};
  while (!queue.empty()) {
    const pid_t p = queue.back();
    queue.pop_back();
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t c; children >> c;) {
      queue.push_back(c);
      std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("WebKitWebProces", 0) == 0) found.push_back(c);
    }
  }
  return found;
}

// A field of /proc/<pid>/smaps_rollup in MiB.
double rollup_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One round in the page, as the user's clicks go: `chats` chats started from the new-tab menu,
// the first answered by a long reply, then every chat tab closed; `shells` terminal tabs whose
// program prints its share of the flood, then closed. Weak references follow what the closed tabs
// leave behind.
const char* kRound = R"JS(
  const [chats, shells, floodBytes] = arguments;
  const until = (test, what) => new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      const v = test();
      if (v) resolve(v);
      else if (Date.now() - start > 60000) reject(new Error('timed out: ' + what));
      else setTimeout(tick, 10);
    };
    tick();
  });
  const clickText = (sel, text) => Array.from(document.querySelectorAll(sel)).find((b) => b.textContent.includes(text)).click();
  const tabs = () => document.querySelectorAll('.tab-bar .tab').length;
  window.__leakProbe ??= { refs: [] };
  (async () => {
    for (let i = 0; i < chats; i++) {
      const before = tabs();
      document.querySelector('.tab-add').click();
      if (!document.querySelector('.tab-dropdown .tab-option')?.textContent.includes('llama3.1')) {
        const back = document.querySelector('.tab-dropdown .tab-back');
        if (back) back.click();
        await until(() => Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).find((b) => b.textContent.includes('Chat')), 'pick');
        clickText('.tab-dropdown .tab-option', 'Chat');
      }
      await until(() => Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).find((b) => b.textContent.includes('llama3.1')), 'models');
      clickText('.tab-dropdown .tab-option', 'llama3.1');
      await until(() => tabs() === before + 1 && document.querySelector('.composer textarea'), 'chat tab');
      if (i === 0) {
        const field = document.querySelector('.composer textarea');
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'tell me a long story');
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await until(() => document.querySelector('button.send:not(:disabled)'), 'send');
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        await until(() => document.querySelector('.send.streaming'), 'streaming');
        await until(() => !document.querySelector('.send.streaming') && document.querySelectorAll('.msg').length >= 2, 'reply');
        window.__leakProbe.refs.push(new WeakRef(document.querySelector('.messages')));
      }
    }
    while (tabs() > 0) {
      const n = tabs();
      document.querySelector('.tab-bar .tab-close').click();
      await until(() => tabs() === n - 1, 'close chat');
    }
    for (let i = 0; i < shells; i++) {
      document.querySelector('.tab-add').click();
      await until(() => document.querySelector('.tab-dropdown'), 'menu');
      const back = document.querySelector('.tab-dropdown .tab-back');
      if (back) back.click();
      await until(() => Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).find((b) => b.textContent.includes('Shell')), 'pick');
      clickText('.tab-dropdown .tab-option', 'Shell');
      await until(() => Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).find((b) => b.textContent.includes('Claude Code shell')), 'agents');
      clickText('.tab-dropdown .tab-option', 'Claude Code shell');
      await until(() => tabs() === i + 1, 'shell tab');
    }
    const views = () => Array.from(document.querySelectorAll('.shell-view'));
    await until(() => views().length === shells && views().every((v) => (v.querySelector('.xterm-rows')?.textContent ?? '').includes('flood done')), 'flood');
    for (const v of views()) window.__leakProbe.refs.push(new WeakRef(v));
    while (tabs() > 0) {
      const n = tabs();
      document.querySelector('.tab-bar .tab-close').click();
      await until(() => tabs() === n - 1, 'close shell');
    }
    return true;
  })().then((v) => (window.__round = v), (e) => (window.__round = String(e)));
)JS";

const char* kProbe = R"JS(
  const refs = window.__leakProbe?.refs ?? [];
  return { elements: document.getElementsByTagName('*').length, kept: refs.filter((r) => r.deref() !== undefined).length, tracked: refs.length };
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
  constexpr int kChats = 10, kShells = 10;
  constexpr std::size_t kFloodBytes = 1 << 20;
  // The page streams replies from the daemon's fixed port: a network of its own keeps that port
  // apart from any other daemon on the machine.
  if (auto failure = lumox::test::enter_private_network(); !failure.empty()) {
    std::cerr << "no private network namespace: " << failure << "\n";
    return 2;
  }
  if (!lumox::test::have_display()) {
    std::cerr << "needs an X display (run under xvfb-run)\n";
    return 2;
  }

  lumox::test::FakeProviders providers;
  providers.script(lumox::test::kOllamaTagsPath,
                   lumox::test::json_reply(200, lumox::test::ollama_tags({{"llama3.1:latest", 1, "llama"}})));
  std::vector<std::string> tokens;
  for (int i = 0; i < 2000; ++i) tokens.push_back(i % 40 == 39 ? "word.\n\n" : "word ");
  providers.script(lumox::test::kOllamaChatPath,
                   lumox::test::ndjson_reply(lumox::test::pieces(lumox::test::ollama_stream(tokens), 4096)));

  DesktopSandbox box;
  box.add_real_daemon();
  box.env["LUMOX_TEST_OLLAMA_URL"] = providers.base_url();
  {
    // Each terminal prints its share of the flood in lines of 100 characters, then a mark.
    std::ofstream script(box.root() / "bin" / "claude");
    script << "#!/bin/sh\nhead -c " << kFloodBytes / kShells << " /dev/zero | tr '\\0' x | fold -w 100\n"
           << "echo; echo flood done\nwhile :; do sleep 1; done\n";
  }
  fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  // The engine's and the software GL's own switches given to the bench (WEBKIT_…, e.g.
  // WEBKIT_DISABLE_COMPOSITING_MODE=1; GALLIUM_…, LP_…, MESA_…) reach the window, so that a reading
  // can be taken without one of its parts.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    for (const char* prefix : {"WEBKIT_", "GALLIUM_", "LP_", "MESA_"})
      if (entry.rfind(prefix, 0) == 0 && eq != std::string::npos) box.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The bench's own module beside the page's stream reader: the forced collections.
  const fs::path collector = LUMOX_BENCH_COLLECTOR;
  fs::copy_file(collector, box.root() / "lib" / "lumox-desktop" / "web-extensions" / collector.filename(),
                fs::copy_options::overwrite_existing);
  std::vector<int> snapshot_rounds;
  if (const char* list = std::getenv("BENCH_SNAPSHOTS")) {
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) snapshot_rounds.push_back(std::atoi(item.c_str()));
  }
  const fs::path snapshot_dir = std::getenv("BENCH_SNAPSHOT_DIR") ? std::getenv("BENCH_SNAPSHOT_DIR") : ".";
  // The inspector's server answers only when snapshots are asked for, so that plain readings are
  // of the window as the user has it.
  const int inspector_port = snapshot_rounds.empty() ? 0 : lumox::test::free_port();
  if (inspector_port) box.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
  SandboxKeyring keyring(box);
  keyring.store_session(
      lumox::test::signed_in_session({{"id", "user_bench"}, {"first_name", "Ada"}, {"email", "ada@example.com"}}));
  const int idle = std::getenv("BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("BENCH_IDLE_SECONDS")) : 10;
  if (inspector_port) {
    // WebDriver and the inspector's server cannot share the window: the desktop starts on its own
    // and the rounds go through the inspector.
    auto desktop = lumox::test::start_process({box.wrapper().string()}, box.env, false);
    std::vector<pid_t> web;
    for (int i = 0; i < 600 && web.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto pid = box.desktop_pid()) web = web_processes(*pid);
    }
    if (web.empty()) {
      std::cerr << "no web process found\n";
      return 1;
    }
    {
      std::ofstream round(box.root() / "round.js");
      round << kRound;
    }
    std::printf(
        "load average at the start: %s; rounds through the inspector, each read after %d s idle and the "
        "release under memory pressure\n",
        load_average().c_str(), idle);
    std::fflush(stdout);
    std::string rounds_with_snapshots;
    for (int r : snapshot_rounds) rounds_with_snapshots += std::to_string(r) + ",";
    const std::string command =
        "LUMOX_NODE_MODULES='" LUMOX_BENCH_NODE_MODULES "' node '" LUMOX_BENCH_HEAP_SCRIPT "' session " +
        std::to_string(inspector_port) + " " + std::to_string(web[0]) + " " + std::to_string(rounds) + " " +
        rounds_with_snapshots + " '" + snapshot_dir.string() + "' '" + (box.root() / "round.js").string() + "' '" +
        json::array({kChats, kShells, kFloodBytes}).dump() + "' " + std::to_string(idle);
    const int status = std::system(command.c_str());
    std::printf("load average at the end: %s\n", load_average().c_str());
    desktop.kill_group(SIGTERM);
    desktop.wait();
    return status == 0 ? 0 : 1;
  }
  WebDriverSession s(box);
  if (!lumox::test::wait_signed_in(s)) {
    std::cerr << "the window did not sign in\n";
    return 1;
  }
  s.command("POST", "/window/rect", {{"width", 1280}, {"height", 800}});
  if (s.wait_until("return document.querySelector('select.model-pick')?.value", std::chrono::seconds(120)) !=
      "llama3.1:latest") {
    std::cerr
        << "no model: "
        << s.execute(
               "return document.querySelector('.composer-wrap')?.textContent ?? document.body.textContent.slice(0, 300)")
        << "\n";
    return 1;
  }
  const auto desktop = box.desktop_pid();
  const auto web = desktop ? web_processes(*desktop) : std::vector<pid_t>{};
  if (web.empty()) {
    std::cerr << "no web process found\n";
    return 1;
  }

  // Idle time lets the page's collector run on its own timers; the forced readings follow.
  const auto settle = [&] { std::this_thread::sleep_for(std::chrono::seconds(idle)); };
  // Asks the page's module for a collection (and, with `release`, the release under pressure) and
  // waits until it has run.
  const auto force = [&](bool release) {
    const json before = s.execute("return window.__benchCollected ?? 0");
    s.execute(release ? "__benchRelease()" : "__benchCollect()");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (s.execute("return window.__benchCollected ?? 0") == before) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the page's collection did not run");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The release hands pages back from the allocators' own threads too.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  // Pss shares the engine's libraries with every other WebKit process on the machine, so it moves
  // when they come and go; the private pages (USS) count the engine's library pages too whenever
  // no other process maps them (one reading lost 45 MiB of them, 30 of them libwebkit2gtk's, as
  // another WebKit process on the machine mapped them, while RSS grew by 14). RSS counts the
  // process's pages whoever else maps them: its change is the one to read.
  struct Reading {
    double pss, rss, own;
  };
  const auto read = [&] {
    return Reading{rollup_mib(web[0], "Pss"), rollup_mib(web[0], "Rss"),
                   rollup_mib(web[0], "Private_Clean") + rollup_mib(web[0], "Private_Dirty")};
  };
  const char* smaps_dir = std::getenv("BENCH_SMAPS_DIR");
  settle();
  std::printf(
      "load average at the start: %s; %d chats (one with a 2,000-token reply) and %d terminal tabs "
      "(%zu bytes in all) per round; read after %d s idle, then after a full collection, then after "
      "the release under memory pressure (MiB)\n",
      load_average().c_str(), kChats, kShells, kFloodBytes, idle);
  std::printf("%-6s %9s %9s | %8s %8s %8s %8s %8s | %8s %8s | %8s %11s\n", "round", "idle Pss", "coll. Pss", "Pss",
              "RSS", "private", "+ RSS", "+ Pss", "malloc", "m. free", "elements", "kept/closed");
  const auto row = [&](const std::string& round, Reading& last) {
    const Reading as_is = read();
    force(false);
    const Reading collected = read();
    force(true);
    const Reading released = read();
    if (smaps_dir) {
      // The process's mappings after the release, for smaps_diff.py (a file of /proc has no size to copy by).
      std::ifstream in("/proc/" + std::to_string(web[0]) + "/smaps");
      std::ofstream(fs::path(smaps_dir) / ("smaps-" + round)) << in.rdbuf();
    }
    const json probe = s.execute(kProbe);
    char rss_change[32] = "", pss_change[32] = "";
    if (last.pss >= 0) {
      std::snprintf(rss_change, sizeof rss_change, "%+.1f", released.rss - last.rss);
      std::snprintf(pss_change, sizeof pss_change, "%+.1f", released.pss - last.pss);
    }
    char kept[32] = "";
    if (probe["tracked"].get<int>() > 0)
      std::snprintf(kept, sizeof kept, "%d/%d", probe["kept"].get<int>(), probe["tracked"].get<int>());
    const json c_heap = s.execute("return window.__benchMalloc");
    std::printf("%-6s %9.1f %9.1f | %8.1f %8.1f %8.1f %8s %8s | %8.1f %8.1f | %8d %11s\n", round.c_str(), as_is.pss,
                collected.pss, released.pss, released.rss, released.own, rss_change, pss_change,
                c_heap["inUse"].get<double>() / (1 << 20), c_heap["free"].get<double>() / (1 << 20),
                probe["elements"].get<int>(), kept);
    std::fflush(stdout);
    last = released;
  };
  Reading last{-1, -1, -1};
  row("start", last);
  for (int r = 1; r <= rounds; ++r) {
    // The round runs in the page on its own; it is polled, as it outlasts a driver command's limit.
    s.execute(std::string("window.__round = undefined;\n") + kRound, json::array({kChats, kShells, kFloodBytes}));
    json ok;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while ((ok = s.execute("return window.__round ?? null")).is_null() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ok != true) {
      std::cerr << "round " << r << " failed: " << ok << "\n"
                << "page: "
                << s.execute(
                       "const m = Array.from(document.querySelectorAll('.msg'));"
                       "return { tabs: document.querySelectorAll('.tab-bar .tab').length, messages: m.length,"
                       " streaming: !!document.querySelector('.send.streaming'),"
                       " last: (m[m.length - 1]?.textContent ?? '').slice(-200) }")
                << "\nthe window's log, last lines:\n";
      const std::string log = box.read_stderr();
      std::size_t from = log.size();
      for (int lines = 0; lines < 40 && from > 0; ++lines) from = log.rfind('\n', from - 1);
      std::cerr << log.substr(from == std::string::npos ? 0 : from) << "\n";
      return 1;
    }
    settle();
    row(std::to_string(r), last);
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
