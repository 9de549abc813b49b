// Terminals on a machine where the program cannot raise its descriptor limit: both limits at 1,024
// and 230 sessions, so that some of the descriptors a session's stream would hand to the page
// cannot be had. Every session the window reported as started shows its output and, once closed,
// its end, and the end comes after the output, whichever way the text took.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "support/desktop_harness.hpp"
#include "support/resource_counts.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;

#define SKIP_WITHOUT_DISPLAY() \
  if (!lumox::test::have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)"

TEST(TerminalDescriptorLimit, EverySessionStartedUnderAHardLimitShowsItsOutputAndThenItsEnd) {
  SKIP_WITHOUT_DISPLAY();
  DesktopSandbox box;
  box.limit_descriptors_hard(1024);
  WebDriverSession s(box);
  ASSERT_TRUE(box.desktop_pid());

  // Each session prints its line and then reads its input until the end that closing it writes.
  // A session that shell_spawn refused is no fault here; one that it accepted must show its line
  // before its end, and its end must come.
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const n = 230, output = {}, started = [], refused = [], early = [];
      const ended = new Set();
      const exits = [];
      for (let i = 0; i < n; i++) {
        const id = 'd' + i;
        output[id] = '';
        await ipc.listen('shell-data:' + id, (e) => { output[id] += e.payload; });
        exits.push(new Promise((resolve) => ipc.listen('shell-exit:' + id, () => {
          if (!output[id].includes('up-' + id)) early.push(id);
          ended.add(id);
          resolve();
        })));
      }
      // All at once, so that the last sessions take the descriptors while the first ones' streams
      // are being handed to the page.
      await Promise.all(Object.keys(output).map((id) =>
        ipc.invoke('shell_spawn', { id, cmd: '/bin/sh', args: ['-c', 'stty -echo; echo up-$0; exec cat', id],
                                    cwd: null, cols: 80, rows: 24 })
          .then(() => started.push(id), (e) => refused.push(id + ': ' + e))));
      const silent = () => started.filter((id) => !output[id].includes('up-' + id));
      for (const t0 = Date.now(); silent().length > 0 && Date.now() - t0 < 20000;)
        await new Promise((r) => setTimeout(r, 20));
      const silentIds = silent();
      for (const id of started) await ipc.invoke('shell_close', { id });
      const t1 = Date.now();
      while (started.some((id) => !ended.has(id)) && Date.now() - t1 < 20000)
        await new Promise((r) => setTimeout(r, 20));
      done({ started: started.length, refused: refused.slice(0, 3), silent: silentIds.slice(0, 5),
             silentCount: silentIds.length, notEnded: started.filter((id) => !ended.has(id)).slice(0, 5),
             early });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  // Most sessions start under this limit; the test means nothing if none did.
  EXPECT_GE(r["started"].get<int>(), 100) << r.dump();
  EXPECT_EQ(r["silentCount"], 0) << r.dump();
  EXPECT_TRUE(r["notEnded"].empty()) << r.dump();
  EXPECT_TRUE(r["early"].empty()) << r.dump();
  s.end();
}

}  // namespace
