// scripts/release.sh end to end: what it makes from this build's programs is served from a
// loopback feed, and the real program finds, verifies and installs it, then restarts into it with
// the archive's page stream reader loaded.
#include <gtest/gtest.h>

#include "desktop/updater/signing.hpp"
#include "lib/updater/install.hpp"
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

constexpr char kReads[] = "the page reads event streams from sockets";

TEST(Release, TheScriptsArchiveSignatureAndFeedAreInstalledByTheProgramWhichThenLoadsTheNewPageReader) {
  REQUIRE_DISPLAY();
  lumox::test::TempHome dir;
  KeyPair key = KeyPair::make(dir.path(), "release");
  const fs::path out = dir.path() / "out";

  // The loopback server serves the output folder as the script lays it out: the feed's answer for
  // every version that asks, the archive under download/.
  FakeHttpServer server([&](const RecordedRequest& r) {
    if (r.target.starts_with("/updates/linux/x86_64/"))
      return FakeReply::with_body(200, "application/json", {read_text(out / "updates/linux/x86_64/latest.json")});
    if (r.target.starts_with("/download/") && r.target.find("..") == std::string::npos &&
        fs::exists(out / r.target.substr(1)))
      return FakeReply::with_body(200, "application/gzip", {read_text(out / r.target.substr(1))});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });

  // The programs of this build, packaged as release 0.0.3 (the build itself is 0.0.2).
  const std::string printed =
      sh("bash " + quote(std::string(LUMOX_SOURCE_DIR) + "/scripts/release.sh") +
         " --skip-build --no-deb --gzip-level 1 --build " + quote(LUMOX_BUILD_DIR) + " --version 0.0.3" + " --key " +
         quote(key.secret_file.string()) + " --base-url " + server.base_url() + " --out " + quote(out.string()) +
         " --notes 'Faster terminals.' </dev/null");
  const std::string archive = "download/lumox-0.0.3-linux-x86_64.tar.gz";
  ASSERT_TRUE(fs::exists(out / archive)) << printed;
  ASSERT_TRUE(fs::exists(out / (archive + ".minisig"))) << printed;
  const json feed = json::parse(read_text(out / "updates/linux/x86_64/latest.json"));
  EXPECT_EQ(feed["version"], "0.0.3");
  EXPECT_EQ(feed["url"], server.base_url() + "/" + archive);
  EXPECT_EQ(feed["notes"], "Faster terminals.");
  EXPECT_EQ(sh("tar -tzf " + quote((out / archive).string())),
            "bin/lumox-desktop\nbin/lumoxd\nlib/lumox-desktop/web-extensions/" + page_streams_file_name() + "\n");

  // A program whose page reader cannot be loaded (a stand-in for one of another version) and
  // that has no daemon beside it yet.
  DesktopSandbox box;
  const fs::path module = box.root() / "lib/lumox-desktop/web-extensions" / page_streams_file_name();
  fs::remove(module);
  write_text(module, "a page stream reader of another version\n");
  box.env["LUMOX_TEST_UPDATE_URL"] = server.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  box.env["LUMOX_TEST_UPDATE_PUBKEY"] = key.base64();
  WebDriverSession s(box);
  json result = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const update = await ipc.invoke('plugin:updater|check', {});
      const channel = ipc.transformCallback(() => {});
      await ipc.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: `__CHANNEL__:${channel}` });
      return { update };
    })().then(done, (e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["update"]["version"], "0.0.3");
  EXPECT_EQ(result["update"]["body"], "Faster terminals.");
  // Every file of the archive is now the installed one.
  const fs::path unpacked = dir.path() / "unpacked";
  fs::create_directories(unpacked);
  sh("tar -C " + quote(unpacked.string()) + " -xzf " + quote((out / archive).string()));
  for (const auto& [packed, installed] : std::vector<std::pair<fs::path, fs::path>>{
           {"bin/lumox-desktop", box.desktop()},
           {"bin/lumoxd", box.exe_dir() / "lumoxd"},
           {fs::path("lib/lumox-desktop/web-extensions") / page_streams_file_name(), module}})
    sh("cmp " + quote((unpacked / packed).string()) + " " + quote(installed.string()));
  EXPECT_EQ(box.read_stdout().find(kReads), std::string::npos) << "the old page reader was loaded";

  // After the restart the new program runs with the page reader that came with it.
  const std::size_t before = box.read_stdout().size();
  try {
    s.execute("window.__LUMOX_IPC__.invoke('plugin:process|restart').catch(() => {}); return null");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(box.wait_stdout(kReads)) << box.read_stdout().substr(before);
  s.end();
}

}  // namespace
}  // namespace lumox::desktop::updater
