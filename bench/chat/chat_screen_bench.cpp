// A streamed reply measured at the screen of the real window: a loopback Ollama streams a Markdown
// reply (headings, paragraphs, lists, code blocks, tables) through the real daemon, and a probe in
// the page notes when each token's event reaches the page (it wraps the page's fetch of the stream
// and times each chunk) and the frame after the one in which the token first shows, that is the
// frame at which it has been painted. Each case runs this build and, when LUMOX_BENCH_ANCHOR names
// a folder holding another build's lumox-desktop, that build, in turns: A B A B.
//
//   lumox-chat-screen-bench [cases=2000@100,10000@100,10000@0,50000@0] [rounds=2]
//
// A case is tokens@rate, rate in tokens per second, 0 for as fast as they come. Run under
// xvfb-run (see README.md).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../terminal/bench_support.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_providers.hpp"
#include "support/private_network.hpp"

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
  std::istringstream list(argc > 1 ? argv[1] : "2000@100,10000@100,10000@0,50000@0");
  for (std::string item; std::getline(list, item, ',');) {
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
