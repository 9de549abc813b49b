// The real window under load a user's machine can give it: a daemon that hangs while the page
// keeps calling it, and hundreds of terminals under a desktop session's small descriptor limit.
// Whatever waits holds nothing that the keychain, the updater or a new terminal needs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/resource_counts.hpp"
#include "support/silent_listener.hpp"

// The test executable is compiled in batches: this file's helpers keep a namespace of their own.
namespace busy_desktop {

using lumox::test::DesktopSandbox;
using lumox::test::settles_to;
using lumox::test::sockets_and_terminals;
using lumox::test::threads_of;
using lumox::test::WebDriverSession;
using nlohmann::json;

constexpr int kDaemonPort = 47821;

// "Max open files" of /proc/<pid>/limits: the soft and the hard limit as written there.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The page's 300 calls for the project list and one of every other reading command meet a daemon
// that takes each connection and never answers. Each is answered with the send error once its
// deadline has passed; meanwhile the keychain, the updater's check and a new terminal answer as
// ever. Afterwards the window's threads, sockets and terminals are back where they were.
TEST(BusyDesktop, AHungDaemonGivesEveryReadAnErrorInTimeAndHoldsUpNothingElse) {
  REQUIRE_DISPLAY();
  lumox::test::SilentListener daemon(lumox::test::SilentListener::Mode::AcceptsAndSaysNothing, kDaemonPort);
  lumox::test::FakeHttpServer feed(
      [](const lumox::test::RecordedRequest&) { return lumox::test::FakeReply::with_body(204, "text/plain", {}); });
  DesktopSandbox box;
  box.env["LUMOX_TEST_DAEMON_CONNECT_MS"] = "2000";
  box.env["LUMOX_TEST_DAEMON_REPLY_MS"] = "3000";
  box.env["LUMOX_TEST_POOL_IDLE_MS"] = "200";
  box.env["LUMOX_TEST_UPDATE_URL"] = feed.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  lumox::test::SandboxKeyring keyring(box);
  WebDriverSession s(box);
  const auto pid = box.desktop_pid();
  ASSERT_TRUE(pid);
  const std::size_t threads_before = threads_of(*pid);
  const std::size_t fds_before = sockets_and_terminals(*pid);

  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
    (async () => {
      const reads = [];
      for (let i = 0; i < 300; i++) reads.push(settle(ipc.invoke('list_projects', { workspace: 'w' + i })));
      for (const [cmd, args] of [
        ['daemon_version', {}], ['detect_tools', {}], ['detect_tool', { binary: 'git' }],
        ['list_models', { workspace: 'w' }], ['list_skills', { workspace: 'w' }], ['list_chats', { workspace: 'w' }],
        ['get_chat', { workspace: 'w', id: 'c' }], ['get_secrets', { workspace: 'w' }],
        ['open_project_folder', { workspace: 'w', id: 'p' }]]) reads.push(settle(ipc.invoke(cmd, args)));

      const keychain = await settle(ipc.invoke('auth_load', {}));
      const update = await settle(ipc.invoke('plugin:updater|check', {}));
      let output = '';
      await ipc.listen('shell-data:t', (e) => { output += e.payload; });
      const exit = new Promise((resolve) => ipc.listen('shell-exit:t', (e) => resolve(e.payload)));
      const spawned = await settle(ipc.invoke('shell_spawn',
        { id: 't', cmd: '/bin/sh', args: ['-c', 'echo still-here'], cwd: null, cols: 80, rows: 24 }));
      const code = await exit;

      const answered = await Promise.all(reads);
      const wrong = answered.filter((a) => a.ok || !a.e.startsWith('error sending request for url (http://127.0.0.1:47821/'));
      done({ keychain, update, spawned, output, code, reads: answered.length, wrong: wrong.slice(0, 3) });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["keychain"]["ok"], true) << r.dump();
  EXPECT_EQ(r["update"]["ok"], true) << r.dump();
  EXPECT_EQ(r["spawned"]["ok"], true) << r.dump();
  EXPECT_NE(r["output"].get<std::string>().find("still-here"), std::string::npos) << r.dump();
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["reads"], 309);
  EXPECT_TRUE(r["wrong"].empty()) << r.dump();
  EXPECT_GE(daemon.accepted(), 309U);

  EXPECT_LE(settles_to(
                fds_before, [&] { return sockets_and_terminals(*pid); }, std::chrono::seconds(60)),
            fds_before);
  EXPECT_LE(settles_to(
                threads_before, [&] { return threads_of(*pid); }, std::chrono::seconds(60)),
            threads_before);
  s.end();
}

// Under a desktop session's soft limit of 1,024 descriptors the desktop raises its own to the hard
// limit at start, so that 230 terminals, each taking several descriptors, all start and all show
// their output; once they have ended their descriptors are gone.
TEST(BusyDesktop, TwoHundredThirtyTerminalsUnderASmallDescriptorLimitAllShowTheirOutput) {
  REQUIRE_DISPLAY();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  DesktopSandbox box;
  box.limit_descriptors(1024);
  WebDriverSession s(box);
  const auto pid = box.desktop_pid();
  ASSERT_TRUE(pid);
  const auto [soft, hard] = descriptor_limits(*pid);
  EXPECT_EQ(soft, hard) << "the soft limit was not raised";
  EXPECT_NE(soft, "1024");
  const std::size_t fds_before = sockets_and_terminals(*pid);

  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const n = 230, output = {}, exits = [];
      const refused = [];
      for (let i = 0; i < n; i++) {
        const id = 's' + i;
        output[id] = '';
        await ipc.listen('shell-data:' + id, (e) => { output[id] += e.payload; });
        exits.push(new Promise((resolve) => ipc.listen('shell-exit:' + id, (e) => resolve(e.payload))));
        try {
          await ipc.invoke('shell_spawn', { id, cmd: '/bin/sh', args: ['-c', 'stty -echo; echo out-$0; read line', id],
                                             cwd: null, cols: 80, rows: 24 });
        } catch (e) { refused.push(id + ': ' + e); }
      }
      const shown = () => Object.keys(output).filter((id) => output[id].includes('out-' + id)).length;
      for (const t0 = Date.now(); shown() < n && Date.now() - t0 < 40000;) await new Promise((r) => setTimeout(r, 20));
      const allShown = shown();
      for (let i = 0; i < n; i++) await ipc.invoke('shell_write', { id: 's' + i, data: '\n' }).catch(() => {});
      const codes = await Promise.all(exits);
      done({ refused: refused.slice(0, 3), refusedCount: refused.length, allShown, ended: codes.length });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["refusedCount"], 0) << r.dump();
  EXPECT_EQ(r["allShown"], 230) << r.dump();
  EXPECT_EQ(r["ended"], 230);
  EXPECT_LE(settles_to(
                fds_before, [&] { return sockets_and_terminals(*pid); }, std::chrono::seconds(60)),
            fds_before);
  s.end();
}

}  // namespace busy_desktop
