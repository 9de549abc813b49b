// The front end's commands through the real window's bridge, under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

// A missing required argument rejects with the same text the decoder gives. A command name with a
// leading space is not trimmed; it is reported as not found, hence the double space.
TEST(DesktopCommands, ANetworkCommandWithAMissingArgumentRejectsWithTheArgumentText) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  EXPECT_EQ(s.invoke("list_projects"),
            (json{{"ok", false},
                  {"error",
                   "invalid args `workspace` for command `list_projects`: command list_projects missing "
                   "required key workspace"}}));
  EXPECT_EQ(s.invoke("shell_spawn", {{"cmd", "sh"}})["error"],
            "invalid args `id` for command `shell_spawn`: command shell_spawn missing required key id");
  EXPECT_EQ(s.invoke(" shell_spawn")["error"], "Command  shell_spawn not found");
}

TEST(DesktopCommands, ASlowNetworkCommandNeverHoldsUpTheWindow) {
  REQUIRE_DISPLAY();
  auto gate = std::make_shared<lumox::test::Gate>();
  // The fake daemon holds its reply body until the gate opens, so daemon_version stays pending.
  lumox::test::FakeHttpServer daemon([&](const lumox::test::RecordedRequest&) {
    auto r = lumox::test::FakeReply::with_body(200, "application/json",
                                               {R"({"name":"lumoxd","version":"9.9.9","core":"c"})"});
    r.framing = lumox::test::FakeReply::Framing::Length;
    r.body.front().wait_for = gate;
    return r;
  });
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  WebDriverSession s(box);
  // The slow call is parked on window, and done is called only when workspace_path answers, so
  // getting a result at all proves the window was not blocked.
  auto quick = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    window.__slow = ipc.invoke('daemon_version').then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
    ipc.invoke('workspace_path', { workspace: 'w' }).then((p) => done({ ok: true, p }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  // The daemon still holds its answer while the other command has answered.
  EXPECT_EQ(quick["ok"], true) << quick.dump();
  // The gate opens only once the daemon has really received the slow request, so the hold above
  // was genuine.
  EXPECT_TRUE(daemon.wait_for_requests(1));
  gate->open();
  // A second script waits on the parked promise, which settles once the body is released.
  auto slow = s.execute_async("window.__slow.then(done);");
  EXPECT_EQ(slow["ok"], true) << slow.dump();
  EXPECT_EQ(slow["v"]["version"], "9.9.9");
}

TEST(DesktopCommands, ATerminalSessionStreamsItsOutputAndExitToThePage) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  // The shell writes two bytes in separate printf calls with a pause between them, then exits with
  // 3. The checks are that the bytes arrive joined in the text and that the exit event comes after
  // all data. A write to the ended session is expected to fail.
  auto r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      let text = '';
      const order = [];
      await ipc.listen('shell-data:t1', (e) => { text += e.payload; order.push('data'); });
      const exit = new Promise((resolve) => ipc.listen('shell-exit:t1', (e) => { order.push('exit'); resolve(e.payload); }));
      const spawned = await ipc.invoke('shell_spawn', { id: 't1', cmd: '/bin/sh',
        args: ['-c', "printf '\\303'; sleep 0.2; printf '\\251'; exit 3"], cwd: null, cols: 80, rows: 24 });
      const code = await exit;
      const after = await ipc.invoke('shell_write', { id: 't1', data: 'x' }).then(() => 'ok', (e) => e);
      done({ spawned, text, code, last: order[order.length - 1], after });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  // A successful spawn resolves with null.
  EXPECT_EQ(r["spawned"], nullptr);
  EXPECT_EQ(r["text"], "\xC3\xA9");
  EXPECT_EQ(r["code"], 3);
  EXPECT_EQ(r["last"], "exit");
  EXPECT_EQ(r["after"], "shell not found");
}

TEST(DesktopCommands, OpeningTheWorkspaceFolderHandsItToTheFileManager) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  // The command resolves at once; the folder opening is observed separately through the sandbox.
  EXPECT_EQ(s.invoke("open_workspace_folder", {{"workspace", "org_7"}}), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(box.wait_opened(1));
  const std::string home = box.env.at("HOME");
  // The folder lies under HOME at .lumox/workspaces/<workspace>, and a README is expected inside
  // it at a fixed size.
  EXPECT_EQ(box.opened()[0], home + "/.lumox/workspaces/org_7");
  EXPECT_EQ(std::filesystem::file_size(home + "/.lumox/workspaces/org_7/README.md"), 574U);
}

}  // namespace
