// Terminal sessions as the page of the real window sees them, under Xvfb: output joined into large
// events still arrives whole and in order, a write that waits for its program holds up neither the
// window nor another session, and a session's few bytes are served while another floods.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/resource_counts.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::sockets_and_terminals;
using lumox::test::WebDriverSession;

// The ways stream text reaches the page: read by the page's process from a ring per session; in
// scripts, without that reader; in scripts beside a reader whose sockets cannot be opened (as
// under a descriptor limit); and in scripts from the moment a socket that was opened and written
// to could not be handed to the page, where what its ring held goes the other way. Nothing may be
// lost on any of them.
struct Way {
  const char* name;
  bool page_streams;
  const char* sockets_fail;  // LUMOX_TEST_STREAM_SOCKETS_FAIL, when set
  bool sockets;              // the page says it reads streams from sockets
};
const Way kWays[] = {
    {"read from sockets", true, nullptr, true},
    {"in scripts", false, nullptr, false},
    {"in scripts when no socket opens", true, "1", true},
    {"in scripts when the page never gets the socket", true, "hand", true},
};

void prepare(DesktopSandbox& box, const Way& way) {
  if (!way.page_streams) box.remove_page_streams();
  if (way.sockets_fail) box.env["LUMOX_TEST_STREAM_SOCKETS_FAIL"] = way.sockets_fail;
}

// One session prints ASCII, the other characters of two, three and four bytes, so that pieces cut
// between the bytes of a character are seen too, with quotes, a backslash, a line separator and at
// the end a NUL, which neither a script's string nor a call's string argument carries as it is;
// its listener holds the page for a moment at its first piece, so that the window has to wait for
// the page to catch up. The window's sockets, terminals and rings come back once the sessions have
// ended.
TEST(TerminalWindow, TwoSessionsFloodingAtOnceReachThePageWholeAndInOrder) {
  REQUIRE_DISPLAY();
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    DesktopSandbox box;
    prepare(box, way);
    WebDriverSession s(box);
    const auto pid = box.desktop_pid();
    ASSERT_TRUE(pid);
    const std::size_t before = sockets_and_terminals(*pid);
    auto r = s.execute_async(R"JS(
      const ipc = window.__LUMOX_IPC__;
      const lines = 200000;
      const wants = { a: '', b: '' };
      for (let i = 1; i <= lines; i++) {
        wants.a += i + '\n';
        wants.b += i + ' \u00e9\u20ac\u{1F600} "\\\u2028\n';
      }
      wants.b += 'z\0\n';
      const scripts = {
        a: 'stty -opost -echo; seq 1 ' + lines,
        b: "stty -opost -echo; awk 'BEGIN { for (i = 1; i <= " + lines + "; i++) printf \"%d \u00e9\u20ac\u{1F600} \\\"\\\\\u2028\\n\", i }'; printf 'z\\000\\n'",
      };
      const run = async (id) => {
        let text = '', events = 0, afterExit = 0, exited = false;
        await ipc.listen('shell-data:' + id, (e) => {
          text += e.payload;
          events += 1;
          if (exited) afterExit += 1;
          if (id === 'b' && events === 1) for (const t0 = performance.now(); performance.now() - t0 < 500;);
        });
        const exit = new Promise((resolve) => ipc.listen('shell-exit:' + id, (e) => { exited = true; resolve(e.payload); }));
        await ipc.invoke('shell_spawn', { id, cmd: '/bin/sh', args: ['-c', scripts[id]], cwd: null, cols: 80, rows: 24 });
        const code = await exit;
        return { same: text === wants[id], length: text.length, want: wants[id].length, events, afterExit, code };
      };
      Promise.all([run('a'), run('b')]).then(([a, b]) => done({ a, b }), (e) => done({ failed: String(e) }));
    )JS");
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    for (const char* id : {"a", "b"}) {
      const auto& got = r[id];
      EXPECT_EQ(got["same"], true) << id << ": " << got["length"] << " of " << got["want"] << " characters";
      EXPECT_EQ(got["afterExit"], 0) << id;
      EXPECT_EQ(got["code"], 0) << id;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sockets_and_terminals(*pid) > before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sockets_and_terminals(*pid), before);
    s.end();
    EXPECT_EQ(box.read_stdout().find("the page reads event streams from sockets") != std::string::npos, way.sockets);
  }
}

// The page's listener takes nothing in (it returns a promise per piece that it keeps unsettled, as
// a terminal widget that has yet to parse): the window stops reading the session's terminal long
// before the program has written its 1.2 MB, and the program waits. Once the listener takes
// everything in, the rest comes, whole and in order. Without that pacing the text piles up in the
// page, where a terminal widget throws it away past 50 MB. The window holds the program at a mark
// of 64 Ki characters here instead of its 512 Ki, so that the program's output can be small and
// still far more than the window, the terminal and the ring between them hold. The page waits
// until nothing more has come for a second (at most 40 s) before it looks.
TEST(TerminalWindow, TextThePageHasNotTakenInHoldsTheProgramBackAndNothingIsLost) {
  REQUIRE_DISPLAY();
  auto run = [](const Way& way) {
    SCOPED_TRACE(way.name);
    DesktopSandbox box;
    prepare(box, way);
    box.env["LUMOX_TEST_BACKLOG_PAUSE"] = std::to_string(64 << 10);
    WebDriverSession s(box);
    auto r = s.execute_async(R"JS(
      const ipc = window.__LUMOX_IPC__;
      const lines = 180000;
      let text = '';
      const held = [];
      let holding = true;
      (async () => {
        await ipc.listen('shell-data:held', (e) => {
          text += e.payload;
          return holding ? new Promise((resolve) => held.push(resolve)) : undefined;
        });
        const exit = new Promise((resolve) => ipc.listen('shell-exit:held', (e) => resolve(e.payload)));
        await ipc.invoke('shell_spawn', { id: 'held', cmd: '/bin/sh',
          args: ['-c', 'stty -opost -echo; seq 1 ' + lines + '; echo END'], cwd: null, cols: 80, rows: 24 });
        const start = performance.now();
        let seen = -1, since = start;
        while (performance.now() - start < 40000) {
          await new Promise((r) => setTimeout(r, 50));
          if (text.length !== seen) { seen = text.length; since = performance.now(); }
          else if (seen > 0 && performance.now() - since > 1000) break;
        }
        const whileHeld = text.length;
        const endedWhileHeld = text.includes('END');
        holding = false;
        held.splice(0).forEach((release) => release());
        const code = await exit;
        let want = '';
        for (let i = 1; i <= lines; i++) want += i + '\n';
        want += 'END\n';
        done({ whileHeld, endedWhileHeld, whole: text === want, length: text.length, want: want.length, code });
      })().catch((e) => done({ failed: String(e) }));
    )JS");
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    EXPECT_EQ(r["endedWhileHeld"], false) << "the program ran to its end while the page took nothing in";
    EXPECT_LT(r["whileHeld"].get<double>(), 256e3) << "the window read on while the page took nothing in";
    EXPECT_EQ(r["whole"], true) << r["length"] << " of " << r["want"] << " characters";
    EXPECT_EQ(r["code"], 0);
  };
  // The windows run at once: most of each one's time is its start and end.
  std::vector<std::future<void>> runs;
  for (const Way& way : kWays) runs.push_back(std::async(std::launch::async, run, std::cref(way)));
  for (auto& r : runs) r.get();
}

TEST(TerminalWindow, AWriteThatWaitsForItsProgramHoldsUpNeitherTheWindowNorAnotherSession) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const output = { stuck: '', other: '' };
    const waitFor = async (id, text) => { while (!output[id].includes(text)) await new Promise((r) => setTimeout(r, 10)); };
    (async () => {
      for (const id of ['stuck', 'other']) await ipc.listen('shell-data:' + id, (e) => { output[id] += e.payload; });
      const stuckExit = new Promise((resolve) => ipc.listen('shell-exit:stuck', (e) => resolve(e.payload)));
      await ipc.invoke('shell_spawn', { id: 'stuck', cmd: '/bin/sh',
        args: ['-c', 'stty raw -echo; echo ready; exec sleep 1000'], cwd: null, cols: 80, rows: 24 });
      await ipc.invoke('shell_spawn', { id: 'other', cmd: '/bin/sh',
        args: ['-c', 'stty -echo; read line; echo "got:$line"; stty size; exec sleep 1000'], cwd: null, cols: 80, rows: 24 });
      await waitFor('stuck', 'ready');

      let writeSettled = false;
      const write = ipc.invoke('shell_write', { id: 'stuck', data: 'x'.repeat(4 << 20) })
        .then(() => 'written', (e) => String(e)).finally(() => { writeSettled = true; });
      const resized = await ipc.invoke('shell_resize', { id: 'other', cols: 100, rows: 40 });
      const wroteOther = await ipc.invoke('shell_write', { id: 'other', data: 'hi\n' });
      const settledMeanwhile = writeSettled;
      await waitFor('other', '40 100');

      await ipc.invoke('shell_close', { id: 'stuck' });
      const writeOutcome = await write;
      const code = await stuckExit;
      await ipc.invoke('shell_close', { id: 'other' });
      done({ resized, wroteOther, settledMeanwhile, other: output.other, writeOutcome, code });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["resized"], nullptr);
  EXPECT_EQ(r["wroteOther"], nullptr);
  EXPECT_EQ(r["settledMeanwhile"], false) << "the waiting write ended before the other session was served";
  EXPECT_NE(r["other"].get<std::string>().find("got:hi"), std::string::npos) << r.dump();
  EXPECT_NE(r["writeOutcome"], "written") << r.dump();
  EXPECT_EQ(r["code"], 1) << "the closed program is hung up";
}

// A session with a few bytes is served while another floods the page without end: each key's echo
// arrives, in order, while the flood goes on.
TEST(TerminalWindow, KeysAreEchoedWhileAnotherSessionFloods) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      let flooded = 0, echoed = '';
      await ipc.listen('shell-data:flood', (e) => { flooded += e.payload.length; });
      await ipc.listen('shell-data:keys', (e) => { echoed += e.payload; });
      const floodExit = new Promise((resolve) => ipc.listen('shell-exit:flood', () => resolve()));
      const keysExit = new Promise((resolve) => ipc.listen('shell-exit:keys', () => resolve()));
      await ipc.invoke('shell_spawn', { id: 'flood', cmd: '/bin/sh', args: ['-c', 'stty -opost -echo; exec yes'],
        cwd: null, cols: 80, rows: 24 });
      while (flooded < 4e6) await new Promise((r) => setTimeout(r, 10));
      await ipc.invoke('shell_spawn', { id: 'keys', cmd: '/bin/cat', args: [], cwd: null, cols: 80, rows: 24 });
      const keys = 'abcdefghijklmnopqrst';
      const atStart = flooded;
      for (const key of keys) {
        const want = echoed + key;
        await ipc.invoke('shell_write', { id: 'keys', data: key });
        while (echoed.length < want.length) await new Promise((r) => setTimeout(r, 1));
      }
      const floodedMeanwhile = flooded - atStart;
      const got = echoed;
      await ipc.invoke('shell_close', { id: 'keys' });
      await ipc.invoke('shell_close', { id: 'flood' });
      await Promise.all([keysExit, floodExit]);
      done({ echoed: got, keys, floodedMeanwhile });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["echoed"], r["keys"]);
  EXPECT_GT(r["floodedMeanwhile"].get<double>(), 0) << "the other session kept flooding";
}

}  // namespace
