// A streamed reply measured at the screen of the real window: a loopback Ollama streams a Markdown
// reply (headings, paragraphs, lists, code blocks, tables) through the real daemon, and a probe in
// the page notes when each token's event reaches the page (it wraps the page's fetch of the stream
// and times each chunk) and the frame after the one in which the token first shows, that is the
// frame at which it has been painted. Each case runs this build and, when LUMOX_BENCH_ANCHOR names
// a folder holding another build's lumox-desktop, that build, in turns: A B A B.
//
//   lumox-chat-screen-bench [cases=2000@100,10000@100,10000@0,50000@0] [rounds=2]
//
// A case is tokens@rate, rate in tokens per second, 0 for as fast as they come, or openN: a stored
// chat of N messages opened from the command menu, click to the first screenful and to the settled
// list, beside the same messages rendered whole by react-markdown in headless Chromium when it is
// installed. Each build's first opening starts with Mesa's shader cache empty, as on a machine
// where the program has never run; it and the second are shown apart, and the rounds then share
// that build's cache, as a user's later starts do. Run under xvfb-run (see README.md).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../terminal/bench_support.hpp"
#include "../terminal/chromium_page.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_providers.hpp"
#include "support/private_network.hpp"
#include "support/stored_chat.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Sections of Markdown as a model writes them; every word token carries its number ("w123 "),
// by which the probe knows which tokens are on the screen.
std::vector<std::string> reply_tokens(size_t count) {
  std::vector<std::string> out;
  const auto word = [&out] { out.push_back("w" + std::to_string(out.size()) + " "); };
  const auto add = [&out](std::initializer_list<std::string> pieces) { out.insert(out.end(), pieces); };
  for (int section = 1; out.size() < count; ++section) {
    const std::string n = std::to_string(section);
    add({"## ", "Section ", n, "\n\n"});
    for (int w = 0; w < 40; ++w) word();
    add({"\n\n", "- "});
    word();
    out.push_back("\n- **");
    word();
    add({"**\n\n", "```cpp\n", "int ", "x", n, " = ", n, ";\n", "```\n\n", "| a | b |\n", "|---|---|\n", "| "});
    word();
    add({" | two |\n\n"});
  }
  out.resize(count);
  out.push_back("\n\nw" + std::to_string(out.size()) + " end");
  return out;
}

std::vector<lumox::test::FakeStep> paced_steps(const std::vector<std::string>& tokens, int rate) {
  const std::string body = lumox::test::ollama_stream(tokens);
  if (rate <= 0) return lumox::test::pieces(body, 16 * 1024);
  std::vector<lumox::test::FakeStep> steps;
  const auto gap = std::chrono::milliseconds(1000 / rate);
  size_t from = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n') continue;
    steps.push_back(lumox::test::FakeStep{body.substr(from, i + 1 - from), nullptr, nullptr, gap});
    from = i + 1;
  }
  return steps;
}

// Installed before the message is sent: notes each token's arrival and, per frame, the highest
// token number shown in the reply's last blocks.
const char* kProbe = R"JS(
  const probe = (window.__chat = { arrivals: [], frames: [] });
  const real = window.fetch;
  window.fetch = async (...args) => {
    const reply = await real(...args);
    if (!String(args[0]).endsWith('/stream') || !reply.body) return reply;
    const decoder = new TextDecoder();
    let carry = '';
    const timed = new TransformStream({ transform(chunk, out) {
      const now = performance.now();
      const frames = (carry + decoder.decode(chunk, { stream: true })).split('\n\n');
      carry = frames.pop();
      for (const f of frames) {
        const m = /^event: token\ndata: w(\d+)/.exec(f);
        if (m) probe.arrivals[+m[1]] = now;
      }
      out.enqueue(chunk);
    } });
    return new Response(reply.body.pipeThrough(timed), { status: reply.status, headers: reply.headers });
  };
  const shown = () => {
    const replies = document.querySelectorAll('.msg.assistant .md');
    let el = replies[replies.length - 1]?.lastElementChild;
    for (let i = 0; el && i < 6; i++, el = el.previousElementSibling) {
      const all = el.textContent.match(/w\d+/g);
      if (all) return +all[all.length - 1].slice(1);
    }
    return -1;
  };
  const tick = (t) => { probe.frames.push([t, shown()]); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  return true;
)JS";

// Per token: the painted frame's time minus the arrival, from the frames noted.
const char* kLags = R"JS(
  const { arrivals, frames } = window.__chat;
  const lags = [];
  let done = -1;
  for (let f = 0; f + 1 < frames.length; f++) {
    const top = frames[f][1];
    for (let i = done + 1; i <= top; i++) if (arrivals[i] !== undefined) lags.push([i, frames[f + 1][0] - arrivals[i]]);
    done = Math.max(done, top);
  }
  const first = arrivals.find((a) => a !== undefined);
  const lastShown = frames.find(([, top]) => top >= arguments[0]);
  const gaps = [];
  for (let f = 1; f < frames.length; f++) if (frames[f][0] > first) gaps.push(frames[f][0] - frames[f - 1][0]);
  return { lags, screenMs: lastShown ? lastShown[0] - first : -1, gaps };
)JS";

struct Reading {
  std::vector<double> lags;       // per token, ms
  std::vector<double> tenth_p50;  // per tenth of the reply
  double screen_ms = 0;           // first token's arrival to the last token painted
  double busy = 0;                // share of the time in frames longer than 20 ms
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

Reading run_once(const fs::path& anchor, size_t count, int rate) {
  const auto tokens = reply_tokens(count);
  lumox::test::FakeProviders providers;
  providers.script(lumox::test::kOllamaTagsPath,
                   lumox::test::json_reply(200, lumox::test::ollama_tags({{"llama3.1:latest", 1, "llama"}})));
  providers.script(lumox::test::kOllamaChatPath, lumox::test::ndjson_reply(paced_steps(tokens, rate)));
  lumox::test::DesktopSandbox box;
  if (!anchor.empty()) {
    fs::remove(box.desktop());
    fs::copy_file(anchor / "lumox-desktop", box.desktop());
  }
  box.add_real_daemon();
  box.env["LUMOX_TEST_OLLAMA_URL"] = providers.base_url();
  lumox::test::SandboxKeyring keyring(box);
  keyring.store_session(lumox::test::signed_in_session({{"id", "user_b"}, {"first_name", "B"}, {"email", "b@c.d"}}));
  lumox::test::WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 900000}});
  if (!lumox::test::wait_signed_in(s)) fail("never signed in");
  if (s.wait_until("return document.querySelector('select.model-pick')?.value") != "llama3.1:latest") fail("no model");
  s.execute(kProbe);
  s.execute(R"JS(
    const field = document.querySelector('.composer textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'write');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  )JS");
  const std::string last = std::to_string(tokens.size() - 1);
  if (s.wait_until("return (window.__chat.frames.at(-1)?.[1] ?? -1) >= " + last + " || null",
                   std::chrono::seconds(900)) != true)
    fail("the last token never showed");
  s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
  json got = s.execute(kLags, json::array({tokens.size() - 1}));
  Reading r;
  for (const auto& pair : got["lags"]) r.lags.push_back(pair[1].get<double>());
  r.screen_ms = got["screenMs"].get<double>();
  double total = 0, long_frames = 0;
  for (const auto& g : got["gaps"]) {
    const double gap = g.get<double>();
    total += gap;
    if (gap > 20) long_frames += gap;
  }
  r.busy = total > 0 ? long_frames / total : 0;
  const size_t n = r.lags.size();
  for (size_t t = 0; t < 10 && n >= 10; ++t)
    r.tenth_p50.push_back(quantile(std::vector<double>(r.lags.begin() + static_cast<long>(t * n / 10),
                                                       r.lags.begin() + static_cast<long>((t + 1) * n / 10)),
                                   0.5));
  return r;
}

void print(const char* who, size_t count, int rate, const Reading& r) {
  std::printf("%-7s %6zu tokens @ %s: lag p50 %6.0f p99 %6.0f ms | tenths p50", who, count,
              rate > 0 ? (std::to_string(rate) + "/s").c_str() : "unpaced", quantile(r.lags, 0.5),
              quantile(r.lags, 0.99));
  for (double p : r.tenth_p50) std::printf(" %.0f", p);
  std::printf(" | on screen %.2f s | long frames %.0f %% | load %s\n", r.screen_ms / 1000, r.busy * 100,
              lumox::bench::load_average().c_str());
}

// The text the last message ends with, by which both pages know it is there.
std::string last_marker(int count) { return "last line of " + std::to_string(count - 1); }

struct Opening {
  double first_ms = -1;    // to the painted frame in which the last message first shows
  double settled_ms = -1;  // to the painted frame from which the list stays at its bottom, unchanged
  int rows = 0;            // messages in the page once settled
  bool at_bottom = true;   // the settled list at its bottom, its last message in view
  double drawn_ms = -1;    // to the start of the frame that draws the first screenful: the page's part
};

// Installed before the click: notes the press on the command menu's entry and, per frame, whether
// the last message shows in the list, whether the list is at its bottom, and its geometry.
const char* kOpenProbe = R"JS(
  const marker = arguments[0];
  const probe = (window.__open = { pressed: -1, frames: [] });
  const press = (e) => { if (probe.pressed < 0 && e.target.closest?.('.cmd-palette')) probe.pressed = e.timeStamp; };
  addEventListener('pointerdown', press, true);
  addEventListener('mousedown', press, true);
  const tick = (t) => {
    const list = probe.pressed >= 0 && document.querySelector('.messages');
    if (list) {
      const rows = list.querySelectorAll('.msg');
      const last = rows[rows.length - 1], box = list.getBoundingClientRect();
      const r = last?.getBoundingClientRect();
      const shown = !!last && last.textContent.includes(marker) && r.top < box.bottom && r.bottom > box.top;
      const bottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
      probe.frames.push([t, shown, bottom, list.scrollHeight, list.scrollTop, rows.length]);
    } else if (probe.pressed >= 0) probe.frames.push([t, false, false, 0, 0, 0]);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
)JS";

// The list unchanged for three seconds of frames. A still list can still move later (the page's
// fonts arrive after a second or more and change every message's height), so a short stillness is
// not taken for settled.
const char* kOpenStill = R"JS(
  const f = window.__open.frames, n = f.length;
  const same = (a, b) => a[1] === b[1] && a[2] === b[2] && a[3] === b[3] && a[4] === b[4] && a[5] === b[5];
  let k = n - 1;
  while (k > 0 && same(f[k - 1], f[k])) k--;
  return (n > 0 && f[n - 1][0] - f[k][0] >= 3000) || null;
)JS";

// Settled is the start of the run of frames alike that reaches the last one noted; each time is
// that of the next frame, when what the frame drew is on the screen. The frame that draws the first
// screenful is noted apart: the time from it to the next is the engine's painting, which on a busy
// machine takes longer than the page's own work.
const char* kOpened = R"JS(
  const { pressed, frames } = window.__open;
  const at = (i) => (i + 1 < frames.length ? frames[i + 1][0] : frames[i][0]) - pressed;
  const same = (a, b) => a[1] === b[1] && a[2] === b[2] && a[3] === b[3] && a[4] === b[4] && a[5] === b[5];
  let first = -1, drawn = -1;
  for (let i = 0; i < frames.length && first < 0; i++) if (frames[i][1]) (first = at(i)), (drawn = frames[i][0] - pressed);
  let k = frames.length - 1;
  while (k > 0 && same(frames[k - 1], frames[k])) k--;
  const end = frames[frames.length - 1];
  return { first, drawn, settled: at(k), rows: end[5], bottom: end[2], shown: end[1] };
)JS";

// Where OpenGL runs in software, Mesa compiles each of the compositor's shaders with LLVM the
// first time it draws with it and keeps the result in its cache on disk, which lives in the user's
// cache folder. A window in a fresh sandbox starts with that cache empty: the first frame of the
// command menu then waits half a second or more for the compositor, and the chat's first screen
// after it. `shader_cache` keeps Mesa's cache from one opening to the next.
Opening open_in_window(const fs::path& anchor, int count, const fs::path& shader_cache) {
  const std::string chat = lumox::test::long_chat(count).dump();
  lumox::test::FakeHttpServer daemon(
      [&](const lumox::test::RecordedRequest& r) { return lumox::test::stored_chat_daemon_reply(r, chat); });
  lumox::test::DesktopSandbox box;
  if (!anchor.empty()) {
    fs::remove(box.desktop());
    fs::copy_file(anchor / "lumox-desktop", box.desktop());
  }
  box.env["LUMOXD_URL"] = daemon.base_url();
  box.env["MESA_SHADER_CACHE_DIR"] = shader_cache.string();
  lumox::test::SignedInDesktop desktop(box, {{"id", "user_ada"}, {"first_name", "Ada"}, {"email", "ada@example.com"}});
  lumox::test::WebDriverSession& s = desktop.session;
  s.command("POST", "/timeouts", {{"script", 900000}});
  if (!lumox::test::wait_signed_in(s)) fail("never signed in");
  s.click_css(".cmd-trigger");
  if (s.wait_until("return !!document.querySelector('.cmd-input')") != true) fail("no command menu");
  const json entry =
      s.command("POST", "/element",
                {{"using", "xpath"}, {"value", "//*[contains(@class, 'cmd-palette')]//*[text()='Long chat']"}});
  if (!entry.is_object() || entry.empty()) fail("the command menu does not list the chat");
  s.execute(kOpenProbe, json::array({last_marker(count)}));
  s.click(entry.begin().value().get<std::string>());
  if (s.wait_until(kOpenStill, std::chrono::seconds(300)) != true) fail("the chat never settled");
  const json got = s.execute(kOpened);
  return {got["first"].get<double>(), got["settled"].get<double>(), got["rows"].get<int>(),
          got["bottom"].get<bool>() && got["shown"].get<bool>(), got["drawn"].get<double>()};
}

// The folder the Chromium page lives in, gone with it.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string name = (fs::temp_directory_path() / "lumox-chat-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) fail("no temporary folder");
    path = name;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Bundles the yardstick page with the front end's own packages; empty when that fails.
std::string bundle_markdown_page(const fs::path& folder) {
  const fs::path desktop = LUMOX_DESKTOP_DIR;
  fs::copy_file(LUMOX_CHAT_MARKDOWN_PAGE, folder / "entry.js");
  fs::create_directory_symlink(desktop / "node_modules", folder / "node_modules");
  const std::string command = "cd '" + folder.string() + "' && '" + (desktop / "node_modules/.bin/rolldown").string() +
                              "' entry.js -f iife -p browser -m -o page.js"
                              " --banner 'var process = { env: { NODE_ENV: \"production\" } };' >rolldown.log 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ofstream(folder / "chat.html", std::ios::binary)
      << "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{margin:0;font:14px sans-serif}"
         "#list{height:100vh;overflow:auto}</style></head><body><div id=\"list\"></div>"
         "<script src=\"page.js\"></script></body></html>";
  return (folder / "chat.html").string();
}

Opening open_in_chromium(const std::string& page, int count) {
  std::ifstream in(page, std::ios::binary);
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  TempFolder folder;
  fs::copy_file(fs::path(page).parent_path() / "page.js", folder.path / "page.js");
  lumox::bench::ChromiumPage chromium({html, "return typeof openChat === 'function'"}, folder.path);
  const json got = chromium.execute_async("openChat(arguments[0], arguments[1]).then(arguments[arguments.length - 1])",
                                          json::array({lumox::test::long_chat(count)["messages"], last_marker(count)}));
  if (!got.is_object() || !got.contains("settled")) fail("chromium page: " + got.dump());
  return {got["settled"].get<double>(), got["settled"].get<double>(), got["rows"].get<int>()};
}

void print_opening(const char* who, int count, const Opening& o, const char* note = "") {
  std::printf(
      "%-8s open %d messages%s: first screenful %6.0f ms (drawn in the frame at %s ms) | settled %6.0f ms%s | %d messages "
      "in the page | load %s\n",
      who, count, note, o.first_ms, o.drawn_ms < 0 ? "—" : std::to_string(std::lround(o.drawn_ms)).c_str(),
      o.settled_ms, o.at_bottom ? "" : " (not at its bottom)", o.rows, lumox::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto failure = lumox::test::enter_private_network(); !failure.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", failure.c_str());
    return 2;
  }
  if (!lumox::test::have_display()) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  std::vector<std::pair<size_t, int>> cases;
  std::vector<int> openings;
  std::istringstream list(argc > 1 ? argv[1] : "2000@100,10000@100,10000@0,50000@0");
  for (std::string item; std::getline(list, item, ',');) {
    if (item.rfind("open", 0) == 0) {
      openings.push_back(std::stoi(item.substr(4)));
      continue;
    }
    const auto at = item.find('@');
    cases.emplace_back(std::stoul(item.substr(0, at)), at == std::string::npos ? 0 : std::stoi(item.substr(at + 1)));
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  fs::path anchor;
  if (const char* dir = std::getenv("LUMOX_BENCH_ANCHOR"); dir && *dir) anchor = dir;

  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %ld cores, load average %s%s\n", date, sysconf(_SC_NPROCESSORS_ONLN),
              lumox::bench::load_average().c_str(), anchor.empty() ? "" : (", anchor " + anchor.string()).c_str());
  try {
    std::unique_ptr<TempFolder> page_folder;
    std::string page;
    if (!openings.empty() && lumox::bench::have_chromium()) {
      page_folder = std::make_unique<TempFolder>();
      page = bundle_markdown_page(page_folder->path);
      if (page.empty()) std::fprintf(stderr, "the react-markdown page did not bundle: no Chromium rows\n");
    }
    // Mesa's cache takes two starts to hold every shader the opening draws with: the first start
    // compiles most of them, the second still some. Both are shown, apart from the rounds.
    TempFolder this_cache, anchor_cache;
    bool cold = true;
    for (int count : openings) {
      for (const char* start : {" (first start, shader cache empty)", " (second start)"}) {
        if (!cold) break;
        print_opening("this", count, open_in_window({}, count, this_cache.path), start);
        if (!anchor.empty()) print_opening("anchor", count, open_in_window(anchor, count, anchor_cache.path), start);
      }
      cold = false;
      for (int round = 0; round < rounds; ++round) {
        print_opening("this", count, open_in_window({}, count, this_cache.path));
        if (!anchor.empty()) print_opening("anchor", count, open_in_window(anchor, count, anchor_cache.path));
        if (!page.empty()) print_opening("chromium", count, open_in_chromium(page, count));
      }
    }
    for (const auto& [count, rate] : cases)
      for (int round = 0; round < rounds; ++round) {
        print("this", count, rate, run_once({}, count, rate));
        if (!anchor.empty()) print("anchor", count, rate, run_once(anchor, count, rate));
      }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
