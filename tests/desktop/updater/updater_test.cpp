// The updater against a real loopback feed, with archives signed by the minisign CLI.
#include "lib/updater/updater.hpp"

#include "lib/updater/install.hpp"

#include <gtest/gtest.h>

#include "desktop/updater/signing.hpp"
#include "support/fake_http_server.hpp"

namespace lumox::desktop::updater {
namespace {

using namespace testing;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;

std::string base64_of(const std::string& text) {
  lumox::test::TempHome d;
  write_text(d.path() / "t", text);
  return sh("base64 -w0 " + quote((d.path() / "t").string()));
}

// A release server: the feed at /updates/linux/x86_64/<version> and the archive at /download.
class UpdaterTest : public ::testing::Test {
 protected:
  lumox::test::TempHome dir;
  fs::path install = dir.path() / "install";
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  KeyPair stranger = KeyPair::make(dir.path(), "stranger");

  std::string feed_body;   // what the feed answers
  int feed_status = 200;
  std::string archive;     // what /download answers
  FakeHttpServer server{[this](const RecordedRequest& r) {
    if (r.target == "/download") return FakeReply::with_body(200, "application/gzip", {archive});
    if (r.target.starts_with("/updates/")) return FakeReply::with_body(feed_status, "application/json", {feed_body});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  }};

  void SetUp() override {
    fs::create_directories(install);
    for (const char* name : {"lumox-desktop", "lumoxd"}) {
      write_text(install / name, std::string("#!/bin/sh\necho ") + name + " 0.0.2\n");
      fs::permissions(install / name, fs::perms(0755));
    }
  }

  // Publishes a release of `version`; the archive is signed by `key`, and `tamper` flips a byte of
  // the served archive after signing.
  void publish(const std::string& version, const KeyPair& key, bool tamper = false) {
    fs::path file = make_release_archive(dir.path(), version);
    std::string sig = key.sign(file);
    archive = read_text(file);
    if (tamper) archive[archive.size() / 2] ^= 0x01;
    feed_body = nlohmann::json{{"version", version},
                               {"url", server.base_url() + "/download"},
                               {"signature", base64_of(sig)},
                               {"notes", "Fixes."},
                               {"pub_date", "2026-12-01T00:00:00Z"}}
                    .dump();
  }

  Updater updater(const std::string& endpoint = "") {
    nlohmann::json settings{
        {"dialog", false},
        {"endpoints", {endpoint.empty() ? server.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}" : endpoint}},
        {"pubkey", signer.base64()}};
    auto config = make_config(settings, *parse_semver("0.0.2"), install);
    EXPECT_TRUE(config.ok()) << config.error().message;
    return Updater(std::move(*config));
  }

  std::string run_installed() { return sh(quote((install / "lumox-desktop").string())); }
  std::string installed_daemon() { return read_text(install / "lumoxd"); }
};

TEST_F(UpdaterTest, FindsDownloadsVerifiesAndInstallsANewerVersion) {
  publish("0.0.3", signer);
  Updater u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(server.requests().front().target, "/updates/linux/x86_64/0.0.2");
  EXPECT_EQ(server.requests().front().header("Accept"), "application/json");

  auto description = describe(**found, 7, u.config().current);
  EXPECT_EQ(description["rid"], 7);
  EXPECT_EQ(description["currentVersion"], "0.0.2");
  EXPECT_EQ(description["version"], "0.0.3");
  EXPECT_EQ(description["body"], "Fixes.");
  EXPECT_EQ(description["date"], "2026-12-01T00:00:00Z");

  std::vector<nlohmann::json> events;
  auto installed = u.download_and_install(**found, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back(), nlohmann::json({{"event", "Finished"}}));
  std::size_t total = 0;
  for (const auto& e : events)
    if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(total, archive.size());

  // Starting the installed program now starts the new version, and nothing is left behind.
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n");
  EXPECT_EQ(installed_daemon(), "#!/bin/sh\necho lumoxd 0.0.3\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);
}

TEST_F(UpdaterTest, RefusesATamperedArchiveOrAnotherKeyAndReplacesNothing) {
  struct Case {
    const char* what;
    bool tamper;
    bool other_key;
    const char* error;
  };
  for (const Case& c : {Case{"flipped byte", true, false, "the update's signature does not match its contents"},
                        Case{"wrong key", false, true, "the update is signed with another key than the configured one"}}) {
    publish("0.0.3", c.other_key ? stranger : signer, c.tamper);
    Updater u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.what;
    auto installed = u.download_and_install(**found, {});
    ASSERT_FALSE(installed.ok()) << c.what;
    EXPECT_EQ(installed.error().message, c.error) << c.what;
    EXPECT_EQ(run_installed(), "lumox-desktop 0.0.2\n") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2) << c.what;
  }
}

TEST_F(UpdaterTest, AnOlderOrEqualVersionIsNoUpdateAndIsRefusedByTheInstall) {
  Updater u = updater();
  for (const char* version : {"0.0.1", "0.0.2"}) {
    publish(version, signer);
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value()) << version;

    Release offered;
    offered.version = *parse_semver(version);
    offered.version_text = version;
    offered.url = server.base_url() + "/download";
    offered.signature = signer.sign(make_release_archive(dir.path(), version));
    auto installed = u.download_and_install(offered, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message,
              std::string("version ") + version + " is not newer than the running version 0.0.2");
  }
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.2\n");
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateAndOtherStatusesAreErrors) {
  Updater u = updater();
  feed_status = 204;
  feed_body = "";
  auto none = u.check();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  feed_status = 500;
  feed_body = "boom";
  auto failed = u.check();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "the update server answered HTTP 500");

  feed_status = 200;
  feed_body = "{\"version\":\"0.0.3\"}";
  EXPECT_EQ(u.check().error().message, "the update feed lacks one of the texts version, url and signature");
}

TEST_F(UpdaterTest, AFeedThatCannotBeReachedIsAnErrorNotNoUpdate) {
  // A port that was just free: nothing listens there.
  int port;
  {
    FakeHttpServer gone([](const RecordedRequest&) { return FakeReply::with_body(200, "text/plain", {""}); });
    port = gone.port();
  }
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/updates/{{target}}/{{arch}}/{{current_version}}";
  auto r = updater(endpoint).check();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                            "/updates/linux/x86_64/0.0.2)"))
      << r.error().message;
}

TEST(UpdateArchive, EntriesOtherThanTheExecutablesAreRefused) {
  lumox::test::TempHome dir;
  fs::path stage = dir.path() / "stage";
  fs::create_directories(stage / "sub");
  write_text(stage / "lumox-desktop", "new");
  write_text(stage / "sub" / "evil", "x");
  fs::path tarball = dir.path() / "a.tar.gz";
  sh("tar -C " + quote(stage.string()) + " -czf " + quote(tarball.string()) + " lumox-desktop sub/evil");
  fs::path install = dir.path() / "install";
  fs::create_directories(install);
  write_text(install / "lumox-desktop", "old");
  std::string data = read_text(tarball);
  auto r = install_archive(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), install,
                           {"lumox-desktop", "lumoxd"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the update archive holds an unexpected entry: sub/evil");
  EXPECT_EQ(read_text(install / "lumox-desktop"), "old");
}

}  // namespace
}  // namespace lumox::desktop::updater

namespace lumox::desktop::updater {
namespace {

TEST(UpdaterSettings, ReadEndpointsAndKeyWithOrWithoutTheDialogKey) {
  lumox::test::TempHome dir;
  auto key = testing::KeyPair::make(dir.path(), "k").base64();
  for (bool dialog : {false, true}) {
    nlohmann::json settings{{"endpoints", {"https://u.example/updates/{{target}}/{{arch}}/{{current_version}}"}},
                            {"pubkey", key},
                            {"unknownKey", 1}};
    if (dialog) settings["dialog"] = false;
    auto config = make_config(settings, *parse_semver("0.0.2"), dir.path());
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->endpoints.size(), 1u);
  }
  EXPECT_FALSE(make_config({{"pubkey", key}}, *parse_semver("0.0.2"), dir.path()).ok());
  EXPECT_FALSE(make_config({{"endpoints", {"https://u.example/"}}, {"pubkey", "bad"}}, *parse_semver("0.0.2"), dir.path()).ok());
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", "linux", "x86_64", "0.0.2"),
            "https://h/linux/x86_64/0.0.2?v=0.0.2");
}

}  // namespace
}  // namespace lumox::desktop::updater
