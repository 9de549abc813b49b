// A streamed reply measured at the screen of the real window: a loopback Ollama streams a Markdown
// reply (headings, paragraphs, lists, code blocks, tables) through the real daemon, and a probe in
// the page notes when each token's event reaches the page (it wraps the page's fetch of the stream
// and times each chunk) and the frame after the one in which the token first shows, that is the
// frame at which it has been painted. Each case runs this build and, when LUMOX_BENCH_ANCHOR names
// a folder holding another build's lumox-desktop, that build, and beside them three yardstick pages
// fed the same server-sent events (the text the daemon writes for that reply, from a loopback
// server at the provider's pace): plain text appended to a <pre> and react-markdown given the whole
// reply at every token, each in a bare WebKitGTK window drawing as the window draws on this machine,
// and that react-markdown page in headless Chromium when it is installed; in turns: A B C D E,
// A B C D E. The same probe runs in every page. Beside the lag, the share of the wall time the
// page's main thread spent on the processor and waiting for it, from the kernel's scheduler
// figures for that thread (/proc/<pid>/task/<pid>/schedstat).
//
//   lumox-chat-screen-bench [cases=2000@100,10000@100,10000@0,50000@0] [rounds=2]
//
// A case is tokens@rate, rate in tokens per second, 0 for as fast as they come, or openN: a stored
// chat of N messages opened from the command menu, click to the first screenful and to the settled
// list, beside the same messages rendered whole by react-markdown in headless Chromium when it is
// installed. Each build's first opening starts with Mesa's shader cache empty, as on a machine
// where the program has never run; it and the second are shown apart, and the rounds then share
// that build's cache, as a user's later starts do. Run under xvfb-run (see README.md).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../terminal/bench_support.hpp"
#include "../terminal/chromium_page.hpp"
#include "lib/platform/graphics.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_providers.hpp"
#include "support/private_network.hpp"
#include "support/stored_chat.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = lumox::desktop::platform;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Sections of Markdown as a model writes them; every word token carries its number ("w123 "),
// by which the probe knows which tokens are on the screen.
std::vector<std::string> reply_tokens(size_t count) {
  std::vector<std::string> out;
  const auto word = [&out] {
    // Built in steps: g++ 12 warns of an overlap that cannot happen in `"w" + std::to_string(n)`.
    std::string w = "w";
    w += std::to_string(out.size());
    w += ' ';
    out.push_back(std::move(w));
  };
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

// The reply as the daemon writes it to the page: one event per token, a data line per line of its
// text, then the end.
std::string sse_text(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& token : tokens) {
    out += "event: token\n";
    std::string_view rest = token;
    for (;;) {
      const size_t end = rest.find('\n');
      out += "data: ";
      out.append(rest.substr(0, end));
      out += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    out += '\n';
  }
  out += "event: done\ndata: \n\n";
  return out;
}

// The events paced as the fake provider paces its lines, or in the provider's unpaced pieces.
std::vector<lumox::test::FakeStep> paced_events(const std::string& body, int rate) {
  if (rate <= 0) return lumox::test::pieces(body, 16 * 1024);
  std::vector<lumox::test::FakeStep> steps;
  const auto gap = std::chrono::milliseconds(1000 / rate);
  for (size_t from = 0; from < body.size();) {
    const size_t end = std::min(body.find("\n\n", from), body.size() - 2) + 2;
    steps.push_back(lumox::test::FakeStep{body.substr(from, end - from), nullptr, nullptr, gap});
    from = end;
  }
  return steps;
}

// The events in the pieces and at the times the window's page read them, when those pieces hold
// the same text; empty when they do not (the daemon wrote the reply otherwise).
std::vector<lumox::test::FakeStep> replayed_events(const std::string& body,
                                                   const std::vector<std::pair<double, size_t>>& chunks) {
  std::vector<lumox::test::FakeStep> steps;
  size_t from = 0;
  double before = chunks.empty() ? 0 : chunks.front().first;
  for (const auto& [ms, bytes] : chunks) {
    if (from + bytes > body.size()) return {};
    const auto gap = std::chrono::milliseconds(static_cast<long>(std::max(0.0, ms - before)));
    steps.push_back(lumox::test::FakeStep{body.substr(from, bytes), nullptr, nullptr, gap});
    from += bytes;
    before = ms;
  }
  if (from != body.size()) return {};
  return steps;
}

// The page's main thread: the kernel's time on the processor and waiting for it, in ms.
struct ThreadTimes {
  double run_ms = 0;
  double wait_ms = 0;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The main threads of this benchmark's descendants that are web content processes: WebKit's web
// processes, or Chromium's renderers. A process's main thread has the process's id.
std::map<pid_t, ThreadTimes> page_threads() {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  if (DIR* proc = ::opendir("/proc")) {
    for (dirent* e; (e = ::readdir(proc));) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      children[static_cast<pid_t>(parent)].push_back(static_cast<pid_t>(pid));
      names[static_cast<pid_t>(pid)] = stat.substr(open + 1, close - open - 1);
    }
    ::closedir(proc);
  }
  std::map<pid_t, ThreadTimes> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : children[pid]) todo.push_back(child);
    const std::string dir = "/proc/" + std::to_string(pid);
    const bool web =
        names[pid] == "WebKitWebProces" || read_text(dir + "/cmdline").find("--type=renderer") != std::string::npos;
    if (!web) continue;
    double run_ns = 0, wait_ns = 0;
    std::istringstream(read_text(dir + "/task/" + std::to_string(pid) + "/schedstat")) >> run_ns >> wait_ns;
    out[pid] = {run_ns / 1e6, wait_ns / 1e6};
  }
  return out;
}

// The busiest page's share of `wall_ms` on the processor and waiting for it.
std::pair<double, double> busy_share(const std::map<pid_t, ThreadTimes>& before,
                                     const std::map<pid_t, ThreadTimes>& after, double wall_ms) {
  double run = 0, wait = 0;
  for (const auto& [pid, end] : after) {
    const auto start = before.find(pid);
    const ThreadTimes from = start == before.end() ? ThreadTimes{} : start->second;
    if (end.run_ms - from.run_ms > run) {
      run = end.run_ms - from.run_ms;
      wait = end.wait_ms - from.wait_ms;
    }
  }
  return {wall_ms > 0 ? run / wall_ms : 0, wall_ms > 0 ? wait / wall_ms : 0};
}

// Installed before the message is sent: notes each token's arrival and, per frame, the highest
// token number the frame paints in the reply's last blocks (or, in the plain-text page, its last
// pieces).
const char* kProbe = R"JS(
  const probe = (window.__chat = { arrivals: [], frames: [], chunks: [] });
  const real = window.fetch;
  window.fetch = async (...args) => {
    const reply = await real(...args);
    if (!String(args[0]).endsWith('/stream') || !reply.body) return reply;
    const decoder = new TextDecoder();
    let carry = '';
    const timed = new TransformStream({ transform(chunk, out) {
      const now = performance.now();
      probe.chunks.push([now, chunk.byteLength]);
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
    let node = replies[replies.length - 1]?.lastChild;
    for (let i = 0; node && i < 40; i++, node = node.previousSibling) {
      const all = node.textContent.match(/w\d+/g);
      if (all) return +all[all.length - 1].slice(1);
    }
    return -1;
  };
  // What a frame paints is read after its animation callbacks and its layout, where a resize
  // observer is told of a change: the page's own callbacks may change the reply after the probe's,
  // which runs first. A tiny box changes its width at every frame to be told of.
  const mark = document.createElement('div');
  mark.style.cssText = 'position:fixed;left:0;top:0;height:1px;width:1px;visibility:hidden;pointer-events:none';
  document.body.append(mark);
  let frameTime = 0;
  new ResizeObserver(() => probe.frames.push([frameTime, shown()])).observe(mark);
  const tick = (t) => {
    frameTime = t;
    mark.style.width = mark.style.width === '1px' ? '2px' : '1px';
    requestAnimationFrame(tick);
  };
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
  const at = frames.findIndex(([, top]) => top >= arguments[0]);
  const lastShown = at >= 0 ? frames[at + 1] : undefined;
  const gaps = [];
  for (let f = 1; f < frames.length; f++) if (frames[f][0] > first) gaps.push(frames[f][0] - frames[f - 1][0]);
  return { lags, screenMs: lastShown ? lastShown[0] - first : -1, gaps };
)JS";

// Resolves once the reply's last token is on the screen (the frame after the one showing it), or
// with null after a slice of time, so that no one request to the driver waits for long.
const char* kShownAll = R"JS(
  const [last, slice] = arguments;
  const end = performance.now() + slice;
  const check = () => ((window.__chat.frames.at(-1)?.[1] ?? -1) >= last
    ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))
    : performance.now() > end ? done(null) : requestAnimationFrame(check));
  check();
)JS";

struct Reading {
  std::vector<double> lags;                       // per token, ms
  std::vector<double> tenth_p50;                  // per tenth of the reply
  double screen_ms = 0;                           // first token's arrival to the frame after the one painting the last
  double long_frames = 0;                         // share of the time in frames longer than 20 ms
  double main_run = 0;                            // share of the wall time the page's main thread ran
  double main_wait = 0;                           // and waited for the processor
  std::vector<std::pair<double, size_t>> chunks;  // the stream's pieces as the page read them: ms, bytes
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// A folder of the benchmark's own (a page and its bundle), gone with it.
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

// Bundles a streamed reply's yardstick page with the front end's own packages into
// `folder`/page.js; false when that fails.
bool bundle_page(const fs::path& folder, const fs::path& source) {
  const fs::path desktop = LUMOX_DESKTOP_DIR;
  fs::copy_file(source, folder / "entry.js");
  fs::create_directory_symlink(desktop / "node_modules", folder / "node_modules");
  const std::string command = "cd '" + folder.string() + "' && '" + (desktop / "node_modules/.bin/rolldown").string() +
                              "' entry.js -f iife -p browser -m -o page.js"
                              " --banner 'var process = { env: { NODE_ENV: \"production\" } };' >rolldown.log 2>&1";
  return std::system(command.c_str()) == 0;
}

// Sends the message in the window, or starts the stream in a yardstick page, with the probe in
// place, and reads the lags once the last token shows. `run` runs a script that answers through
// `done`; the page's main thread is read from the start of the stream to the last token.
Reading measure(const std::function<json(const std::string&, const json&)>& run, const std::string& start,
                size_t last) {
  run("done((() => {" + std::string(kProbe) + "})())", json::array());
  const auto before = page_threads();
  const auto started = std::chrono::steady_clock::now();
  run(start, json::array());
  // The page has this long for the whole reply, asked in slices of 20 s.
  const auto deadline = started + std::chrono::seconds(900);
  for (;;) {
    if (run(kShownAll, json::array({last, 20000})) == true) break;
    if (std::chrono::steady_clock::now() > deadline) fail("the last token never showed");
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto [main_run, main_wait] = busy_share(before, page_threads(), wall_ms);
  json got = run("done((() => {" + std::string(kLags) + "})())", json::array({last}));
  Reading r;
  for (const auto& c : run("done(window.__chat.chunks)", json::array()))
    r.chunks.emplace_back(c[0].get<double>(), c[1].get<size_t>());
  r.main_run = main_run;
  r.main_wait = main_wait;
  for (const auto& pair : got["lags"]) r.lags.push_back(pair[1].get<double>());
  r.screen_ms = got["screenMs"].get<double>();
  double total = 0, long_frames = 0;
  for (const auto& g : got["gaps"]) {
    const double gap = g.get<double>();
    total += gap;
    if (gap > 20) long_frames += gap;
  }
  r.long_frames = total > 0 ? long_frames / total : 0;
  const size_t n = r.lags.size();
  for (size_t t = 0; t < 10 && n >= 10; ++t)
    r.tenth_p50.push_back(quantile(std::vector<double>(r.lags.begin() + static_cast<long>(t * n / 10),
                                                       r.lags.begin() + static_cast<long>((t + 1) * n / 10)),
                                   0.5));
  return r;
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
  // An anchor that has its own daemon runs with it, so that a change to how the daemon writes the
  // stream is measured as well as one to the page.
  if (!anchor.empty() && fs::exists(anchor / "lumoxd")) {
    const fs::path daemon = box.desktop().parent_path() / "lumoxd";
    fs::remove(daemon);
    fs::copy_file(anchor / "lumoxd", daemon);
  }
  box.env["LUMOX_TEST_OLLAMA_URL"] = providers.base_url();
  lumox::test::SandboxKeyring keyring(box);
  keyring.store_session(lumox::test::signed_in_session({{"id", "user_b"}, {"first_name", "B"}, {"email", "b@c.d"}}));
  lumox::test::WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 900000}});
  if (!lumox::test::wait_signed_in(s)) fail("never signed in");
  if (s.wait_until("return document.querySelector('select.model-pick')?.value") != "llama3.1:latest") fail("no model");
  return measure([&](const std::string& script, const json& args) { return s.execute_async(script, args); },
                 R"JS(
    const field = document.querySelector('.composer textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'write');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    done(true);
  )JS",
                 tokens.size() - 1);
}

// The page's reply box, which the probe reads as it reads the window's, in a list of the window's
// height.
constexpr char kStreamHtml[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{margin:0;font:14px sans-serif}"
    "#list{height:100vh;overflow:auto}</style></head><body><div id=\"list\"></div>"
    "<script src=\"page.js\"></script></body></html>";

// The SSE text of the reply from a loopback server, to any origin, as the daemon answers the page.
lumox::test::FakeHttpServer stream_server(const std::vector<lumox::test::FakeStep>& steps) {
  return lumox::test::FakeHttpServer([steps](const lumox::test::RecordedRequest& r) {
    if (r.method != "POST" || r.target != "/stream") return lumox::test::status_reply(404, "Not Found");
    lumox::test::FakeReply reply = lumox::test::sse_reply(steps);
    reply.headers.emplace_back("access-control-allow-origin", "*");
    return reply;
  });
}

std::string start_stream(const std::string& url, const char* mode) {
  return "streamReply(" + json(url).dump() + ", '" + mode + "').catch((e) => console.error(e)); done(true);";
}

// The yardstick page in a bare WebKitGTK window, driven as the window is.
Reading run_bare(const fs::path& page_js, const char* mode, size_t count,
                 const std::vector<lumox::test::FakeStep>& steps) {
  const auto tokens = reply_tokens(count);
  auto server = stream_server(steps);
  lumox::test::DesktopSandbox box;
  fs::remove(box.desktop());
  fs::copy_file(LUMOX_CHAT_BARE_PAGE, box.desktop());
  const fs::path pages = box.root() / "page";
  fs::create_directories(pages);
  fs::copy_file(page_js, pages / "page.js");
  std::ofstream(pages / "index.html", std::ios::binary) << kStreamHtml;
  box.env["LUMOX_BENCH_PAGE_DIR"] = pages.string();
  // The window's graphics, as it chooses them for this machine, so that the pages differ in what
  // they run and not in how the engine draws it.
  const platform::EnvLookup env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
  const bool software = platform::software_gl("/dev/dri", env);
  if (platform::choose_compositing(software, env) == platform::Compositing::kOff)
    box.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  if (platform::paint_on_processor(software, env)) box.env[platform::kProcessorPaintingVariable] = "1";
  lumox::test::WebDriverSession s(box);
  s.command("POST", "/timeouts", {{"script", 900000}});
  if (s.wait_until("return typeof streamReply === 'function'") != true) fail("the bare page did not load");
  return measure([&](const std::string& script, const json& args) { return s.execute_async(script, args); },
                 start_stream(server.base_url() + "/stream", mode), tokens.size() - 1);
}

// The react-markdown page in headless Chromium.
Reading run_chromium(const fs::path& page_js, size_t count, const std::vector<lumox::test::FakeStep>& steps) {
  const auto tokens = reply_tokens(count);
  auto server = stream_server(steps);
  TempFolder folder;
  fs::copy_file(page_js, folder.path / "page.js");
  lumox::bench::ChromiumPage chromium({kStreamHtml, "return typeof streamReply === 'function'"}, folder.path);
  return measure(
      [&](const std::string& script, const json& args) {
        return chromium.execute_async("const done = arguments[arguments.length - 1];\n" + script, args);
      },
      start_stream(server.base_url() + "/stream", "markdown"), tokens.size() - 1);
}

void print(const char* who, size_t count, int rate, const Reading& r) {
  std::printf("%-8s %6zu tokens @ %s: lag p50 %6.0f p99 %6.0f ms | tenths p50", who, count,
              rate > 0 ? (std::to_string(rate) + "/s").c_str() : "unpaced", quantile(r.lags, 0.5),
              quantile(r.lags, 0.99));
  for (double p : r.tenth_p50) std::printf(" %.0f", p);
  std::printf(" | on screen %.2f s | main thread %.0f %% running, %.0f %% waiting | long frames %.0f %% | load %s\n",
              r.screen_ms / 1000, r.main_run * 100, r.main_wait * 100, r.long_frames * 100,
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
    std::unique_ptr<TempFolder> stream_folder;
    bool chromium = false;
    if (!cases.empty()) {
      stream_folder = std::make_unique<TempFolder>();
      if (!bundle_page(stream_folder->path, LUMOX_CHAT_STREAM_PAGE)) fail("the yardstick page did not bundle");
      chromium = lumox::bench::have_chromium();
      if (!chromium) std::fprintf(stderr, "no chromium and chromium-driver: no Chromium rows\n");
    }
    for (const auto& [count, rate] : cases)
      for (int round = 0; round < rounds; ++round) {
        const fs::path page = stream_folder->path / "page.js";
        const Reading window = run_once({}, count, rate);
        print("this", count, rate, window);
        if (!anchor.empty()) print("anchor", count, rate, run_once(anchor, count, rate));
        // Paced, the yardsticks get an event every gap as the provider sends its lines; unpaced,
        // the events as they reached the window's page in this round, so that they meet the
        // reply at the daemon's pace and not all at once.
        const std::string body = sse_text(reply_tokens(count));
        auto steps = rate > 0 ? paced_events(body, rate) : replayed_events(body, window.chunks);
        if (steps.empty()) {
          std::fprintf(stderr, "the window read other bytes than the yardsticks would: they get them unpaced\n");
          steps = paced_events(body, 0);
        }
        print("pre-wk", count, rate, run_bare(page, "pre", count, steps));
        print("md-wk", count, rate, run_bare(page, "markdown", count, steps));
        if (chromium) print("md-chr", count, rate, run_chromium(page, count, steps));
      }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
