// A large paste through the real program to a terminal program that reads it at about 1 MB/s:
// it takes longer than any fixed budget a write could be given, and must arrive whole, each byte
// once, while the program's other commands and sessions keep answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/desktop_harness.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

// Reads its terminal raw into a file at about 1 MB/s, then says how much it got.
constexpr const char* kReader = R"PY(
import os, sys, time, tty
want, path = int(sys.argv[1]), sys.argv[2]
tty.setraw(0)
print('ready', flush=True)
got, start = 0, None
with open(path, 'wb') as f:
    while got < want:
        piece = os.read(0, min(65536, want - got))
        if not piece:
            break
        # The pace counts from the first byte: the wait for the paste to come is no credit.
        if start is None:
            start = time.monotonic()
        f.write(piece)
        got += len(piece)
        ahead = got / 1e6 - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
print('got', got, flush=True)
)PY";

// Numbered lines, so that a piece written twice or left out changes the text.
std::string numbered(std::size_t lines) {
  std::string text;
  text.reserve(lines * 8);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string n = std::to_string(i);
    text += std::string(7 - n.size(), '0') + n + "\n";
  }
  return text;
}

TEST(SlowReaderPaste, SixMegabytesToAProgramReadingAboutOneMegabyteASecondArriveWholeAndOnce) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  const std::filesystem::path received = box.root() / "received";
  WebDriverSession s(box);
  // 6.3 MB: a little over 6 s of reading, longer than the 5 s that writes were once given in all.
  constexpr std::size_t kLines = 786'432;
  const std::string expected = numbered(kLines);

  json r = s.execute_async(R"JS(
    const [reader, size, path, lines] = arguments;
    const ipc = window.__LUMOX_IPC__;
    const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
    (async () => {
      let out = '';
      let ready, finished;
      const isReady = new Promise((r) => { ready = r; });
      const isFinished = new Promise((r) => { finished = r; });
      await ipc.listen('shell-data:paste', (e) => {
        out += e.payload;
        if (out.includes('ready')) ready();
        if (/got \d+/.test(out)) finished();
      });
      let other = '';
      await ipc.listen('shell-data:other', (e) => { other += e.payload; });
      const spawned = await settle(ipc.invoke('shell_spawn',
        { id: 'paste', cmd: 'python3', args: ['-c', reader, String(size), path], cwd: null, cols: 80, rows: 24 }));
      if (!spawned.ok) return done({ spawned });
      await isReady;

      const numbered = new Array(lines);
      for (let i = 0; i < lines; i++) numbered[i] = String(i).padStart(7, '0') + '\n';
      const text = numbered.join('');
      const order = [];
      const paste = settle(ipc.invoke('shell_write', { id: 'paste', data: text })).then((w) => { order.push('paste'); return w; });
      // Meanwhile another session starts, takes a write and answers, and so does a plain command.
      const name = await settle(ipc.invoke('plugin:app|name'));
      order.push('name');
      await settle(ipc.invoke('shell_spawn',
        { id: 'other', cmd: '/bin/sh', args: ['-c', 'stty -echo; read l; echo "other:$l"'], cwd: null, cols: 80, rows: 24 }));
      const otherWrite = await settle(ipc.invoke('shell_write', { id: 'other', data: 'hi\n' }));
      while (!other.includes('other:hi')) await new Promise((r) => setTimeout(r, 20));
      order.push('other');
      const written = await paste;
      // A write that failed leaves the reader waiting for the rest for ever.
      if (written.ok) await isFinished;
      done({ written, name, otherWrite, order, tail: out.slice(-40) });
    })().catch((e) => done({ failed: String(e) }));
  )JS",
                           json::array({kReader, expected.size(), received.string(), kLines}));
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  ASSERT_FALSE(r.contains("spawned")) << r.dump();
  EXPECT_EQ(r["written"], (json{{"ok", true}, {"v", nullptr}})) << r.dump();
  EXPECT_EQ(r["name"]["ok"], true) << r.dump();
  EXPECT_EQ(r["otherWrite"]["ok"], true) << r.dump();
  EXPECT_EQ(r["order"], (json{"name", "other", "paste"})) << r.dump();
  EXPECT_NE(r["tail"].get<std::string>().find("got " + std::to_string(expected.size())), std::string::npos) << r.dump();

  std::ifstream in(received, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the paste arrived changed";
  s.end();
}

}  // namespace
