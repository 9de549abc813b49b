// Self-update in the real program: the page checks a loopback feed, installs the signed archive
// over the program's own folder, and the restart starts the new version.
#include <gtest/gtest.h>

#include "desktop/updater/signing.hpp"
#include "lib/context/build_settings.hpp"
#include "lib/updater/install.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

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
  REQUIRE_DISPLAY();
  lumox::test::TempHome dir;
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  fs::path archive_file = make_release_archive(dir.path(), "0.0.3", page_streams_file_name());
  std::string signature = signer.sign(archive_file);
  std::string archive = read_text(archive_file);
  write_text(dir.path() / "sig", signature);
  std::string signature_b64 = sh("base64 -w0 " + quote((dir.path() / "sig").string()));

  std::string base;
  FakeHttpServer feed([&](const RecordedRequest& r) {
    if (r.target == "/updates/linux/x86_64/0.0.2")
      return FakeReply::with_body(
          200, "application/json",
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
  EXPECT_EQ(read_text(box.root() / "lib/lumox-desktop/web-extensions" / page_streams_file_name()),
            "page streams 0.0.3\n");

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
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  box.env["LUMOX_TEST_UPDATE_URL"] = "http://127.0.0.1:" + std::to_string(lumox::test::free_port()) +
                                     "/updates/{{target}}/{{arch}}/{{current_version}}";
  WebDriverSession s(box);
  json r = s.invoke("plugin:updater|check");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("error sending request for url (http://127.0.0.1:")) << r;
}

// A reply that sends `body` a byte at a time, `bytes_per_second` of them a second, chunked.
FakeReply trickle(const std::string& content_type, const std::string& body, int bytes_per_second) {
  FakeReply reply;
  reply.headers.emplace_back("content-type", content_type);
  for (char c : body)
    reply.body.push_back({std::string(1, c), nullptr, nullptr, std::chrono::milliseconds(1000 / bytes_per_second)});
  return reply;
}

// A feed or an archive sent at 1 or 4 bytes a second ends the check within its deadline and the
// download within its low-speed window (both shortened here), with the updater's own text, and
// the download leaves no file behind. Every case runs against the same program, one after the other.
TEST(DesktopUpdater, AFeedOrADownloadTricklingAByteAtATimeEndsByItsDeadline) {
  REQUIRE_DISPLAY();
  lumox::test::TempHome dir;
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  fs::path archive_file = make_release_archive(dir.path(), "0.0.3", page_streams_file_name());
  write_text(dir.path() / "sig", signer.sign(archive_file));
  const std::string signature_b64 = sh("base64 -w0 " + quote((dir.path() / "sig").string()));
  // Nothing as long as a real archive is needed: at these rates no transfer gets far.
  const std::string archive = read_text(archive_file).substr(0, 600);

  struct Case {
    const char* what;
    bool feed_trickles;
    int bytes_per_second;
  } cases[] = {{"feed at 1 B/s", true, 1},
               {"feed at 4 B/s", true, 4},
               {"archive at 1 B/s", false, 1},
               {"archive at 4 B/s", false, 4}};
  std::atomic<const Case*> now{nullptr};
  std::string base;
  FakeHttpServer server([&](const RecordedRequest& r) {
    const Case& c = *now.load();
    const std::string feed =
        json{{"version", "0.0.3"}, {"url", base + "/archive"}, {"signature", signature_b64}}.dump();
    if (r.target == "/updates/linux/x86_64/0.0.2")
      return c.feed_trickles ? trickle("application/json", feed + std::string(4096, ' '), c.bytes_per_second)
                             : FakeReply::with_body(200, "application/json", {feed});
    if (r.target == "/archive") return trickle("application/gzip", archive, c.bytes_per_second);
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });
  base = server.base_url();

  constexpr int kCheckMs = 1500;
  constexpr int kSlowS = 2;
  DesktopSandbox box;
  box.env["LUMOX_TEST_UPDATE_URL"] = base + "/updates/{{target}}/{{arch}}/{{current_version}}";
  box.env["LUMOX_TEST_UPDATE_PUBKEY"] = signer.base64();
  box.env["LUMOX_TEST_UPDATE_CHECK_MS"] = std::to_string(kCheckMs);
  box.env["LUMOX_TEST_UPDATE_SLOW_S"] = std::to_string(kSlowS);
  WebDriverSession s(box);
  auto files_beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(box.exe_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = files_beside();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now = &c;
    json r = s.execute_async(R"JS(
      const ipc = window.__LUMOX_IPC__;
      const trickled = arguments[0];
      (async () => {
        let started = Date.now();
        try {
          const update = await ipc.invoke('plugin:updater|check', {});
          if (trickled) return { answered: update, ms: Date.now() - started };
          started = Date.now();
          await ipc.invoke('plugin:updater|download', { rid: update.rid, onEvent: `__CHANNEL__:${ipc.transformCallback(() => {})}` });
          return { answered: 'downloaded', ms: Date.now() - started };
        } catch (e) {
          return { error: String(e), ms: Date.now() - started };
        }
      })().then(done);
    )JS",
                             json::array({c.feed_trickles}));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    const std::string error = r["error"];
    if (c.feed_trickles) {
      EXPECT_TRUE(error.starts_with("error sending request for url (" + base + "/updates/linux/x86_64/0.0.2)"))
          << error;
      // The deadline, and time for a busy machine to notice it.
      EXPECT_LT(r["ms"].get<int>(), kCheckMs + 5000) << error;
    } else {
      EXPECT_EQ(error, "the update download is too slow (under 1 KiB/s for 60 s)");
      EXPECT_GE(r["ms"].get<int>(), kSlowS * 1000 - 100);
      EXPECT_LT(r["ms"].get<int>(), kSlowS * 1000 + 6000);
    }
    EXPECT_EQ(files_beside(), files_before);
  }
  s.end();
}

TEST(DesktopUpdater, ADefaultBuildSaysItHasNoUpdateFeedInsteadOfAskingAHostThatDoesNotExist) {
  REQUIRE_DISPLAY();
  if (context::build_settings::kUpdateFeedConfigured) GTEST_SKIP() << "this build was configured with an update feed";
  DesktopSandbox box;
  WebDriverSession s(box);
  EXPECT_EQ(s.invoke("plugin:updater|check"), (json{{"ok", false}, {"error", "this build has no update feed"}}));
}

TEST(DesktopUpdater, AnUpdateCutShortIsUndoneWhenTheProgramStartsAndTheOldProgramRuns) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  box.add_real_daemon();
  const fs::path exe = box.exe_dir();
  const fs::path modules = box.root() / "lib/lumox-desktop/web-extensions";
  const fs::path module = modules / page_streams_file_name();
  const std::string module_before = read_text(module);
  // The update had put the new desktop and the new daemon in place, and not yet the new page
  // reader, when it was cut short. The old desktop is a copy, another file than the new one.
  fs::copy_file(box.desktop(), exe / ".lumox-desktop.update-old");
  fs::rename(exe / "lumoxd", exe / ".lumoxd.update-old");
  write_text(exe / "lumoxd", "#!/bin/sh\necho lumoxd 0.0.3\n");
  fs::permissions(exe / "lumoxd", fs::perms(0755));
  write_text(modules / ("." + page_streams_file_name() + ".update-new"), "page streams 0.0.3\n");
  json files = json::array();
  for (const auto& f : installed_files(exe)) files.push_back({{"entry", f.entry}, {"existed", true}});
  write_text(exe / ".lumox-update.journal", json{{"files", files}}.dump());

  WebDriverSession s(box);
  EXPECT_EQ(s.invoke("plugin:app|name")["value"], "Lumox");
  EXPECT_NE(box.read_stdout().find("an unfinished update was undone"), std::string::npos) << box.read_stdout();
  EXPECT_FALSE(read_text(exe / "lumoxd").starts_with("#!")) << "the old daemon is back";
  EXPECT_EQ(read_text(module), module_before);
  std::vector<std::string> left;
  for (const fs::path& folder : {exe, modules})
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{page_streams_file_name(), "lumox-desktop", "lumoxd"}));
  // The program that runs is the one put back, not the new one that was started.
  const auto pid = box.desktop_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), exe / "lumox-desktop");
  s.end();
}

}  // namespace
}  // namespace lumox::desktop::updater
