// The web process's memory over a long session of the real window: rounds of the same work (chats
// opened, one answered with a long reply, and closed; terminal tabs opened, flooded and closed),
// with the web process's memory read after each round once the page has been idle for a while.
// Memory that a round leaves behind grows the reading round after round; memory that is only
// reused levels off.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/test/bin/lumox-long-session-bench [rounds=6]
//
// It needs the test build (the harness and the loopback provider fakes). BENCH_IDLE_SECONDS
// (default 10) is the idle time before each reading.
//
// Prints one line per round: the web process's proportional set size (Pss) and resident size
// (RSS), the page's element count and the JavaScript objects the page can still reach of the
// closed tabs (their terminal widgets and chat records, tracked by weak references).
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_providers.hpp"
#include "support/private_network.hpp"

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
  providers.script(lumox::test::kOllamaChatPath, lumox::test::ndjson_reply(lumox::test::pieces(lumox::test::ollama_stream(tokens), 4096)));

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
  SandboxKeyring keyring(box);
  keyring.store_session(lumox::test::signed_in_session({{"id", "user_bench"}, {"first_name", "Ada"}, {"email", "ada@example.com"}}));
  WebDriverSession s(box);
  if (!lumox::test::wait_signed_in(s)) {
    std::cerr << "the window did not sign in\n";
    return 1;
  }
  s.command("POST", "/window/rect", {{"width", 1280}, {"height", 800}});
  if (s.wait_until("return document.querySelector('select.model-pick')?.value", std::chrono::seconds(120)) != "llama3.1:latest") {
    std::cerr << "no model: " << s.execute("return document.querySelector('.composer-wrap')?.textContent ?? document.body.textContent.slice(0, 300)") << "\n";
    return 1;
  }
  const auto desktop = box.desktop_pid();
  const auto web = desktop ? web_processes(*desktop) : std::vector<pid_t>{};
  if (web.empty()) {
    std::cerr << "no web process found\n";
    return 1;
  }

  // Idle time lets the page's collector run on its own timers; nothing forces it (the window's
  // engine offers no call for it), so a reading can still hold garbage of the last round.
  const int idle = std::getenv("BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("BENCH_IDLE_SECONDS")) : 10;
  const auto settle = [&] { std::this_thread::sleep_for(std::chrono::seconds(idle)); };
  settle();
  std::printf("load average at the start: %s; %d chats (one with a 2,000-token reply) and %d terminal tabs "
              "(%zu bytes in all) per round; read after %d s idle\n",
              load_average().c_str(), kChats, kShells, kFloodBytes, idle);
  std::printf("%-6s %10s %10s %10s %9s %12s\n", "round", "Pss MiB", "+ MiB", "RSS MiB", "elements", "kept/closed");
  double last = rollup_mib(web[0], "Pss");
  json probe = s.execute(kProbe);
  std::printf("%-6s %10.1f %10s %10.1f %9d %12s\n", "start", last, "", rollup_mib(web[0], "Rss"), probe["elements"].get<int>(), "");
  for (int r = 1; r <= rounds; ++r) {
    // The round runs in the page on its own; it is polled, as it outlasts a driver command's limit.
    s.execute(std::string("window.__round = undefined;\n") + kRound, json::array({kChats, kShells, kFloodBytes}));
    json ok;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while ((ok = s.execute("return window.__round ?? null")).is_null() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ok != true) {
      std::cerr << "round " << r << " failed: " << ok << "\n";
      return 1;
    }
    settle();
    const double pss = rollup_mib(web[0], "Pss");
    probe = s.execute(kProbe);
    std::printf("%-6d %10.1f %+10.1f %10.1f %9d %6d/%-5d\n", r, pss, pss - last, rollup_mib(web[0], "Rss"),
                probe["elements"].get<int>(), probe["kept"].get<int>(), probe["tracked"].get<int>());
    std::fflush(stdout);
    last = pss;
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
