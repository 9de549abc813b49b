// The real window under Xvfb, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/graphics.hpp"
#include "lumox/build_info.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/resource_counts.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

// The sandbox starts the program and the session drives its page. The address shows that the page
// is served from the app's own scheme. The window first reports 1200 by 800 and can be resized.
TEST(DesktopWindow, OpensTitledLumoxAt1200By800AndStopsShrinkingAt900By600) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  EXPECT_EQ(s.execute("return location.href"), "lumox-app://localhost/index.html");
  EXPECT_EQ(s.invoke("plugin:window|title"), (json{{"ok", true}, {"value", "Lumox"}}));
  EXPECT_EQ(s.invoke("plugin:window|is_resizable")["value"], true);
  auto size = s.invoke("plugin:window|outer_size")["value"];
  EXPECT_EQ(size, (json{{"height", 800}, {"width", 1200}}));

  // A request below the minimum on both sides lands on the minimum, not on the request: 500 by 400
  // gives 900 by 600.
  s.command("POST", "/window/rect", {{"width", 500}, {"height", 400}});
  auto shrunk = s.invoke("plugin:window|outer_size")["value"];
  EXPECT_EQ(shrunk, (json{{"height", 600}, {"width", 900}}));
  // 1000 by 700 is above the minimum on both sides and is kept exactly, so the clamp only ever
  // raises a size.
  s.command("POST", "/window/rect", {{"width", 1000}, {"height", 700}});
  EXPECT_EQ(s.invoke("plugin:window|outer_size")["value"], (json{{"height", 700}, {"width", 1000}}));
}

// Names without the plugin prefix are simply not found. Plugin commands are checked against the
// access list before any plug-in is looked up, so even the missing "nosuch" gets the ACL refusal.
// app|version answers with the build's own version.
TEST(DesktopBridge, UnknownCommandsRejectWithTheirNameAndPluginCommandsAreRouted) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  struct Case {
    const char* cmd;
    json expected;
  } cases[] = {
      {"nope", {{"ok", false}, {"error", "Command nope not found"}}},
      {"shell_Spawn", {{"ok", false}, {"error", "Command shell_Spawn not found"}}},
      // The access check comes first: commands nobody granted are refused whatever their plug-in.
      {"plugin:nosuch|x", {{"ok", false}, {"error", "Command plugin:nosuch|x not allowed by ACL"}}},
      {"plugin:process|nope", {{"ok", false}, {"error", "Command plugin:process|nope not allowed by ACL"}}},
      {"plugin:window|close", {{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}},
      // Granted, but no such plug-in is registered, or the plug-in lacks the command.
      {"plugin:image|new", {{"ok", false}, {"error", "plugin image not found"}}},
      {"plugin:opener|reveal_item_in_dir",
       {{"ok", false}, {"error", "Command plugin:opener|reveal_item_in_dir not found"}}},
      {"plugin:app|version", {{"ok", true}, {"value", std::string(lumox::build_info::kVersion)}}},
  };
  // Each reply is compared whole, so an extra field in an ok reply or an error reply fails its
  // case.
  for (const auto& c : cases) EXPECT_EQ(s.invoke(c.cmd), c.expected) << c.cmd;
}

// The message goes straight to the script handler with a guessed token instead of the bridge's
// secret. The refusal comes back as the promise's value, so the command behind it never runs.
TEST(DesktopBridge, MessagesWithoutTheBridgeSecretAreRefused) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  auto r = s.execute_async(
      "window.webkit.messageHandlers.lumox.postMessage(JSON.stringify({ token: 'guess', cmd: 'plugin:app|version', args: {} }))"
      ".then((t) => done(JSON.parse(t)), (e) => done(String(e)));");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "command refused: not sent by the application's page");
}

// The worker thread emits payloads 0 to 999 for one name. A name with a dot may fail to register,
// which the script catches, and emitting it is refused with an error that names it.
TEST(DesktopEvents, AThousandEventsFromAWorkerThreadArriveInOrderAndBadNamesAreNotDelivered) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  auto r = s.execute_async(R"JS(
    const got = [];
    const bad = [];
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      await ipc.listen('burst:1', (e) => got.push(e.payload));
      await ipc.listen('bad.name', (e) => bad.push(e.payload)).catch(() => {});
      const emitted = await ipc.invoke('plugin:lumox-test|emit_from_thread', { event: 'burst:1', count: 1000 });
      const refused = await ipc.invoke('plugin:lumox-test|emit_from_thread', { event: 'bad.name', count: 1 })
        .then(() => null, (e) => e);
      // One more event behind the burst: once it is here, every earlier one has been delivered.
      await new Promise((resolve) => {
        ipc.listen('burst-end', () => resolve());
        ipc.invoke('plugin:lumox-test|emit', { event: 'burst-end', payload: null });
      });
      done({ emitted, refused, got, bad });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  // A failure anywhere in the script comes back as a "failed" field, and the whole reply is
  // printed with it.
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["emitted"], 1000);
  EXPECT_EQ(r["refused"], "invalid event name: bad.name");
  ASSERT_EQ(r["got"].size(), 1000u);
  // ASSERT stops at the first payload out of place, so a reordering reports one index instead of
  // hundreds.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(r["got"][i], i) << "at " << i;
  EXPECT_TRUE(r["bad"].empty());
}

// Each sync event is emitted after the tick before it, so once its listener fires, that tick has
// been handled. Payload 2 goes out only after stop() has resolved, so the result may hold payload
// 1 alone.
TEST(DesktopEvents, AnUnlistenedEventIsNoLongerDelivered) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const got = [];
      const stop = await ipc.listen('tick', (e) => got.push(e.payload));
      await ipc.invoke('plugin:lumox-test|emit', { event: 'tick', payload: 1 });
      await new Promise((resolve) => { ipc.listen('sync-1', resolve); ipc.invoke('plugin:lumox-test|emit', { event: 'sync-1' }); });
      await stop();
      await ipc.invoke('plugin:lumox-test|emit', { event: 'tick', payload: 2 });
      await new Promise((resolve) => { ipc.listen('sync-2', resolve); ipc.invoke('plugin:lumox-test|emit', { event: 'sync-2' }); });
      done(got);
    })().catch((e) => done(String(e)));
  )JS");
  EXPECT_EQ(r, json::array({1}));
}

// The server answers the preflight with CORS headers alone. The POST gets an event-stream body in
// two chunks, and the second chunk waits on a gate the test opens later.
TEST(DesktopFetch, ReachesALoopbackServerWithTheAppOriginAndReadsAStreamChunkByChunk) {
  REQUIRE_DISPLAY();
  auto second = std::make_shared<lumox::test::Gate>();
  lumox::test::FakeHttpServer server([&](const lumox::test::RecordedRequest& req) {
    lumox::test::FakeReply reply;
    reply.headers = {{"access-control-allow-origin", "lumox-app://localhost"},
                     {"access-control-allow-headers", "content-type"},
                     {"access-control-allow-methods", "POST"}};
    // A JSON content type makes the engine send this OPTIONS preflight before the POST. Its reply
    // is length-framed and carries no body.
    if (req.method == "OPTIONS") {
      reply.framing = lumox::test::FakeReply::Framing::Length;
      return reply;
    }
    reply.headers.emplace_back("content-type", "text/event-stream");
    reply.body.push_back({"event: token\ndata: one\n\n", nullptr, nullptr, {}});
    // The second chunk waits on the gate. The first script can therefore only finish if the page
    // receives each chunk as it arrives.
    reply.body.push_back({"event: done\ndata:\n\n", second, nullptr, {}});
    return reply;
  });
  DesktopSandbox box;
  WebDriverSession s(box);
  // The reader is kept on window so that the second script goes on reading the same response.
  auto first = s.execute_async(R"JS(
    (async () => {
      const res = await fetch(arguments[0] + '/stream', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"content":"hi"}' });
      window.reader = res.body.getReader();
      const { value } = await window.reader.read();
      done({ status: res.status, chunk: new TextDecoder().decode(value) });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                               json::array({server.base_url()}));
  EXPECT_EQ(first, (json{{"chunk", "event: token\ndata: one\n\n"}, {"status", 200}}));
  // The first chunk was read while the server still held the rest back.
  second->open();
  auto rest = s.execute_async(R"JS(
    (async () => {
      let text = '';
      for (;;) {
        const { value, done: end } = await window.reader.read();
        if (end) break;
        text += new TextDecoder().decode(value);
      }
      done(text);
    })().catch((e) => done('failed: ' + e));
  )JS");
  EXPECT_EQ(rest, "event: done\ndata:\n\n");

  // Exactly two requests reach the server, the preflight and then the POST, and both carry the
  // app's origin.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "OPTIONS");
  for (const auto& r : requests) EXPECT_EQ(r.header("origin"), "lumox-app://localhost") << r.method;
  EXPECT_EQ(requests[1].body, R"({"content":"hi"})");
}

TEST(DesktopLinks, WebLinksGoToXdgOpenAndTheWindowNeverLeavesTheApp) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  s.execute(R"JS(
    document.body.innerHTML =
      '<a id="blank" target="_blank" href="https://example.com/blank">blank</a>' +
      '<a id="plain" href="https://example.com/ctrl">plain</a>' +
      '<a id="file" href="file:///etc/passwd">file</a>' +
      '<a id="nav" href="https://example.com/nav">nav</a>';
  )JS");
  // A link with target _blank is handed to the system opener, and each opening is awaited before
  // its entry is checked.
  s.click(s.find_element("#blank"));
  ASSERT_TRUE(box.wait_opened(1));
  EXPECT_EQ(box.opened()[0], "https://example.com/blank");

  // A synthetic ctrl-click on a plain web link is also sent to the opener instead of opening
  // inside the window.
  s.execute(R"JS(
    document.getElementById('plain').dispatchEvent(
      new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true, button: 0 }));
  )JS");
  ASSERT_TRUE(box.wait_opened(2));
  EXPECT_EQ(box.opened()[1], "https://example.com/ctrl");

  // A click on a file: link goes nowhere; a plain click on a web link is refused as navigation
  // and handed to the default browser. The second opening shows both decisions were made.
  s.click(s.find_element("#file"));
  // The third opening can only come from the nav link, which shows that the file link opened
  // nothing before it. The address check shows the window did not navigate.
  s.click(s.find_element("#nav"));
  ASSERT_TRUE(box.wait_opened(3));
  EXPECT_EQ(box.opened()[2], "https://example.com/nav");
  EXPECT_EQ(s.execute("return location.href"), "lumox-app://localhost/index.html");

  // A script's own navigation elsewhere is refused without opening anything.
  s.execute("location.href = 'https://example.com/script'; return null;");
  // A bridge round trip after the script's navigation attempt shows the page still answers as the
  // app.
  EXPECT_EQ(s.invoke("plugin:app|name")["value"], "Lumox");
  EXPECT_EQ(s.execute("return location.href"), "lumox-app://localhost/index.html");

  struct Case {
    const char* cmd;
    json args;
    const char* error;
  } refused[] = {
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}}, "Not allowed to open path file:///etc/passwd"},
      {"plugin:shell|open", {{"path", "javascript:alert(1)"}}, "Not allowed to open path javascript:alert(1)"},
  };
  // Both the opener and the shell command refuse javascript: and file: targets, each with an error
  // that names the target.
  for (const auto& c : refused) EXPECT_EQ(s.invoke(c.cmd, c.args), (json{{"ok", false}, {"error", c.error}})) << c.cmd;
  EXPECT_EQ(s.invoke("plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  // The mailto: address is opened. A total of four shows that none of the refused targets were
  // handed on.
  ASSERT_TRUE(box.wait_opened(4));
  EXPECT_EQ(box.opened()[3], "mailto:someone@example.com");
  EXPECT_EQ(box.opened().size(), 4u);
}

TEST(DesktopExit, ProcessExitEndsWithItsCodeAfterTheExitEvents) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  // Debug logging puts the exit lines on stdout, and their order shows that the request came
  // before the exit.
  box.env["LUMOX_LOG"] = "lumox_desktop_lib=debug";
  WebDriverSession s(box);
  // The script's call may never return, because the process can exit first.
  try {
    s.execute("window.__LUMOX_IPC__.invoke('plugin:process|exit', { code: 7 }); return null;");
  } catch (const std::exception&) {
    // The program may end before the driver hears back from the script.
  }
  // The process's exit status is the code that the page asked for.
  EXPECT_EQ(box.wait_status(), 7);
  auto out = box.read_stdout();
  auto requested = out.find("exit requested with status 7");
  auto exiting = out.find("exiting with status 7");
  ASSERT_NE(requested, std::string::npos) << out;
  ASSERT_NE(exiting, std::string::npos) << out;
  EXPECT_LT(requested, exiting);
}

TEST(DesktopExit, SigtermRunsTheSameExitSequence) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  box.env["LUMOX_LOG"] = "lumox_desktop_lib=debug";
  WebDriverSession s(box);
  // A signal to the program's process must pass through the same two logged steps, ending with
  // status 0.
  auto pid = box.desktop_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  EXPECT_EQ(box.wait_status(), 0);
  auto out = box.read_stdout();
  auto requested = out.find("exit requested with status 0");
  auto exiting = out.find("exiting with status 0");
  ASSERT_NE(requested, std::string::npos) << out;
  ASSERT_NE(exiting, std::string::npos) << out;
  EXPECT_LT(requested, exiting);
}

namespace {

// The names of the threads of the window's web process.
std::vector<std::string> web_process_thread_names(pid_t window) {
  // When no web process is found, the list is empty, so the polling loop below simply tries again.
  const auto web = lumox::test::web_process_of(window);
  return web ? lumox::test::thread_names(*web) : std::vector<std::string>{};
}

bool has_thread_named(const std::vector<std::string>& threads, const std::string& name) {
  return std::find(threads.begin(), threads.end(), name) != threads.end();
}

}  // namespace

// The engine names its painting workers by what they paint with: "SkiaCPUWorker" on the processor,
// "SkiaGPUWorker" with OpenGL. The window's word to its web processes stays out of the programs of
// its terminal tabs; the user's own value reaches them as the rest of the environment does.
TEST(DesktopGraphics, OnSoftwareOpenGlTheLayersArePaintedOnTheProcessorUnlessTheUserSetTheEnginesWord) {
  // The test runs only where software_gl, reading /dev/dri and the test's own environment, finds
  // software OpenGL; otherwise it is skipped.
  REQUIRE_DISPLAY();
  const lumox::desktop::platform::EnvLookup env = [](const char* name) {
    return static_cast<const char*>(std::getenv(name));
  };
  if (!lumox::desktop::platform::software_gl("/dev/dri", env)) GTEST_SKIP() << "this machine has a graphics device";
  struct Case {
    const char* what;
    const char* user;    // the user's WEBKIT_SKIA_ENABLE_CPU_RENDERING, if any
    const char* worker;  // a painting worker the process has once the page has painted
    const char* never;   // and one it never has
    const char* in_tab;  // the variable as a terminal tab's program has it ("" when it has none)
  };
  const Case cases[] = {
      {"the window's choice", nullptr, "SkiaCPUWorker", "SkiaGPUWorker", ""},
      {"the user asks for OpenGL painting", "0", "SkiaGPUWorker", nullptr, "WEBKIT_SKIA_ENABLE_CPU_RENDERING=0"},
  };
  // Each case gets a fresh sandbox, so a variable set for one case cannot leak into the other.
  for (const auto& c : cases) {
    DesktopSandbox box;
    if (c.user) box.env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = c.user;
    WebDriverSession s(box);
    const auto pid = box.desktop_pid();
    ASSERT_TRUE(pid) << c.what;
    // Two frames after the script runs, the first screen has been painted.
    s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    std::vector<std::string> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Painting workers may start after the frames, so the thread list is polled every 50 ms for up
    // to 20 seconds. The last list taken is used for both checks.
    while (!has_thread_named(threads = web_process_thread_names(*pid), c.worker) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(has_thread_named(threads, c.worker)) << c.what;
    if (c.never) {
      EXPECT_FALSE(has_thread_named(threads, c.never)) << c.what;
    }

    // The tab's shell writes the line it sees into this file inside the sandbox root.
    const std::string seen = (box.root() / "tab-env").string();
    // The exit listener is registered before the spawn, so the exit cannot be missed. The
    // command's final `true` makes the shell exit 0 even when grep finds nothing and leaves the
    // file empty.
    const auto r = s.execute_async(R"JS(
      const file = arguments[0];
      const ipc = window.__LUMOX_IPC__;
      ipc.listen('shell-exit:painting', () => done(true))
        .then(() => ipc.invoke('shell_spawn', { id: 'painting', cmd: '/bin/sh',
          args: ['-c', 'env | grep "^WEBKIT_SKIA_ENABLE_CPU_RENDERING=" > "$0"; true', file],
          cwd: null, cols: 80, rows: 24 }))
        .catch((e) => done({ failed: String(e) }));
    )JS",
                                   json::array({seen}));
    ASSERT_EQ(r, true) << c.what << ": " << r.dump();
    std::string line;
    // When the file is empty, getline leaves `line` empty, which matches the "" expected when the
    // tab has no variable.
    std::getline(std::ifstream(seen), line);
    EXPECT_EQ(line, c.in_tab) << c.what;
  }
}
