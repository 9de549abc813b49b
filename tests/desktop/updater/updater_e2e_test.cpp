// Self-update in the real program: the page checks a loopback feed, installs the signed archive
// over the program's own folder, and the restart starts the new version.
#include <gtest/gtest.h>

#include "desktop/updater/signing.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

namespace lumox::desktop::updater {
namespace {

using namespace testing;
using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::WebDriverSession;
using nlohmann::json;

TEST(DesktopUpdater, InstallsANewerSignedVersionAndRestartsIntoIt) {
  ASSERT_TRUE(lumox::test::have_display()) << "needs an X display (run under xvfb-run -a)";
  lumox::test::TempHome dir;
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  fs::path archive_file = make_release_archive(dir.path(), "0.0.3");
  std::string signature = signer.sign(archive_file);
  std::string archive = read_text(archive_file);
  write_text(dir.path() / "sig", signature);
  std::string signature_b64 = sh("base64 -w0 " + quote((dir.path() / "sig").string()));

  std::string base;
  FakeHttpServer feed([&](const RecordedRequest& r) {
    if (r.target == "/updates/linux/x86_64/0.0.2")
      return FakeReply::with_body(200, "application/json",
                                  {json{{"version", "0.0.3"}, {"url", base + "/archive"}, {"signature", signature_b64}}.dump()});
    if (r.target == "/archive") return FakeReply::with_body(200, "application/gzip", {archive});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });
  base = feed.base_url();

  DesktopSandbox box;
  box.env["LUMOX_TEST_UPDATE_URL"] = base + "/updates/{{target}}/{{arch}}/{{current_version}}";
  box.env["LUMOX_TEST_UPDATE_PUBKEY"] = signer.base64();
  WebDriverSession s(box);

  json result = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const update = await ipc.invoke('plugin:updater|check', {});
      const events = [];
      const channel = ipc.transformCallback((m) => events.push(m.event));
      await ipc.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: `__CHANNEL__:${channel}` });
      // Channel messages are delivered ahead of the answer; give the last one a turn to land.
      await new Promise((r) => setTimeout(r, 0));
      return { update, events };
    })().then(done, (e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["update"]["currentVersion"], "0.0.2");
  EXPECT_EQ(result["update"]["version"], "0.0.3");
  EXPECT_TRUE(result["update"]["rid"].is_number());
  ASSERT_FALSE(result["events"].empty());
  EXPECT_EQ(result["events"].front(), "Started");
  EXPECT_EQ(result["events"].back(), "Finished");
  EXPECT_EQ(read_text(box.exe_dir() / "lumoxd"), "#!/bin/sh\necho lumoxd 0.0.3\n");

  // The restart runs the file now installed under the program's name: the new version.
  // The answer may never reach the driver: the process is replaced right after it.
  try {
    s.execute("window.__LUMOX_IPC__.invoke('plugin:process|restart').catch(() => {}); return null");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(box.wait_stdout("lumox-desktop 0.0.3")) << box.read_stdout();
  s.end();
}

TEST(DesktopUpdater, AnUnreachableFeedIsAnErrorText) {
  ASSERT_TRUE(lumox::test::have_display()) << "needs an X display (run under xvfb-run -a)";
  DesktopSandbox box;
  box.env["LUMOX_TEST_UPDATE_URL"] =
      "http://127.0.0.1:" + std::to_string(lumox::test::free_port()) + "/updates/{{target}}/{{arch}}/{{current_version}}";
  WebDriverSession s(box);
  json r = s.invoke("plugin:updater|check");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("error sending request for url (http://127.0.0.1:")) << r;
}

}  // namespace
}  // namespace lumox::desktop::updater
