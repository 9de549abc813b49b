// The updater against a real loopback feed, with archives signed by the minisign CLI.
#include "lib/updater/updater.hpp"

#include "lib/updater/install.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "desktop/updater/signing.hpp"
#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/resource_counts.hpp"
#include "support/subprocess.hpp"

namespace lumox::desktop::updater {
namespace {

using namespace testing;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::FakeStep;
using lumox::test::RecordedRequest;

// Encodes `text` as unwrapped standard Base64 by writing it to a file in a fresh temporary folder
// and running the base64 CLI on that file; the feed carries the .minisig text this way.
std::string base64_of(const std::string& text) {
  lumox::test::TempHome d;
  write_text(d.path() / "t", text);
  return sh("base64 -w0 " + quote((d.path() / "t").string()));
}

// A release server: the feed at /updates/linux/x86_64/<version> and the archive at /download.
class UpdaterTest : public ::testing::Test {
 protected:
  // Declared first because members are initialized in declaration order, and the paths and key
  // pairs below are built from its path.
  lumox::test::TempHome dir;
  // Laid out as the program is installed: the programs in bin, the page's stream reader in lib.
  fs::path root = dir.path() / "install";
  fs::path install = root / "bin";
  fs::path modules = root / "lib" / "lumox-desktop" / "web-extensions";
  fs::path module = modules / page_streams_file_name();
  // signer's public key is the one every updater() is configured with; stranger signs releases
  // that must be refused.
  KeyPair signer = KeyPair::make(dir.path(), "signer");
  KeyPair stranger = KeyPair::make(dir.path(), "stranger");

  std::string feed_body;  // what the feed answers
  // The handler reads this and feed_body at request time, so a test may change them between checks
  // without restarting the server.
  int feed_status = 200;
  std::string archive;                      // what /download answers
  std::optional<FakeReply> download_reply;  // when set, /download answers this instead
  // Declared after the fields its handler reads, so they exist before it. The handler captures
  // this: /download serves download_reply when it is set and the published archive otherwise,
  // every /updates/ path gets the feed, and anything else gets a 404.
  FakeHttpServer server{[this](const RecordedRequest& r) {
    if (r.target == "/download" && download_reply) return *download_reply;
    if (r.target == "/download") return FakeReply::with_body(200, "application/gzip", {archive});
    if (r.target.starts_with("/updates/")) return FakeReply::with_body(feed_status, "application/json", {feed_body});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  }};

  // Builds the installed 0.0.2: two shell scripts in bin that print their name and version, and a
  // stream reader file. Tests call it again to reset the layout between cases; write_text
  // truncates, so installed contents are overwritten.
  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(modules);
    for (const char* name : {"lumox-desktop", "lumoxd"}) {
      write_text(install / name, std::string("#!/bin/sh\necho ") + name + " 0.0.2\n");
      fs::permissions(install / name, fs::perms(0755));
    }
    write_text(module, "page streams 0.0.2\n");
  }

  // Publishes a release of `version`; the archive is signed by `key`, and `tamper` flips a byte of
  // the served archive after signing.
  void publish(const std::string& version, const KeyPair& key, bool tamper = false) {
    // The archive is built in dir and signed there; the served bytes are read from that file, so
    // tampering below changes only the served copy.
    fs::path file = make_release_archive(dir.path(), version, page_streams_file_name());
    std::string sig = key.sign(file);
    archive = read_text(file);
    // XOR with 1 flips the lowest bit of the middle byte after signing, so the signature no longer
    // matches the contents.
    if (tamper) archive[archive.size() / 2] ^= 0x01;
    feed_body = nlohmann::json{{"version", version},
                               {"url", server.base_url() + "/download"},
                               {"signature", base64_of(sig)},
                               {"notes", "Fixes."},
                               {"pub_date", "2026-12-01T00:00:00Z"}}
                    .dump();
  }

  // An empty endpoint means this fixture's server, with the target, arch and current_version
  // placeholders. The running version is 0.0.2 and the install folder is bin. A download_limit of
  // 0 keeps the config's own limit.
  Updater updater(const std::string& endpoint = "", std::uint64_t download_limit = 0) {
    nlohmann::json settings{
        {"dialog", false},
        {"endpoints",
         {endpoint.empty() ? server.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}" : endpoint}},
        {"pubkey", signer.base64()}};
    auto config = make_config(settings, *parse_semver("0.0.2"), install);
    EXPECT_TRUE(config.ok()) << config.error().message;
    if (download_limit) config->download_limit = download_limit;
    return Updater(std::move(*config));
  }

  // Runs one check and returns the release it found; on a failed check or no update, the test
  // records a failure and gets a default Release.
  Release found_release(const Updater& u) {
    auto found = u.check();
    EXPECT_TRUE(found.ok() && found->has_value());
    return found.ok() && found->has_value() ? **found : Release{};
  }

  // Runs the installed desktop script through the shell; sh fails the test on a non-zero exit.
  std::string run_installed() { return sh(quote((install / "lumox-desktop").string())); }
  std::string installed_daemon() { return read_text(install / "lumoxd"); }
  // Counts only the direct entries of `folder`, not recursively, so a leftover temporary file or
  // old copy raises the count.
  std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// A check right after (and while) another program downloads a large archive from the same server
// reads its own small feed: nothing of the other transfer's length or connection reaches it.
TEST_F(UpdaterTest, ACheckJustAfterALargeDownloadFromTheSameServerReadsItsOwnSmallFeed) {
  publish("0.0.3", signer);
  ASSERT_LT(feed_body.size(), 1024u);
  // 8 MiB of one byte: 8u << 20 is 8 × 1048576.
  const std::string large(8u << 20, 'a');
  FakeHttpServer both([&](const RecordedRequest& r) {
    if (r.target == "/large") {
      FakeReply reply = FakeReply::with_body(200, "application/gzip", {large});
      reply.framing = FakeReply::Framing::Length;
      return reply;
    }
    if (r.target.starts_with("/updates/")) return FakeReply::with_body(200, "application/json", {feed_body});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });
  Updater u = updater(both.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}");
  // curl runs with only a minimal PATH in its environment.
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  // Twenty rounds, each starting a curl download of the large body, checking while it runs, and
  // checking again after curl has exited with 0.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = both.request_count();
    auto other = lumox::test::start_process(
        {"curl", "-s", "-o", "/dev/null", "--limit-rate", "50M", both.base_url() + "/large"}, env, false);
    // Waits until the server has seen curl's request, so the first check overlaps the transfer.
    ASSERT_TRUE(both.wait_for_requests(before + 1));
    auto during = u.check();
    EXPECT_TRUE(during.ok() && during->has_value()) << (during.ok() ? "no update" : during.error().message);
    EXPECT_EQ(other.wait(), 0);
    auto after = u.check();
    EXPECT_TRUE(after.ok() && after->has_value()) << (after.ok() ? "no update" : after.error().message);
  }
}

TEST_F(UpdaterTest, FindsDownloadsVerifiesAndInstallsANewerVersion) {
  publish("0.0.3", signer);
  Updater u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  // The endpoint's placeholders were filled with linux, x86_64 and the running 0.0.2.
  EXPECT_EQ(server.requests().front().target, "/updates/linux/x86_64/0.0.2");
  EXPECT_EQ(server.requests().front().header("Accept"), "application/json");

  // describe builds the object the page receives: rid is the number passed in, here 7, and body
  // and date come from the feed's notes and pub_date.
  auto description = describe(**found, 7, u.config().current);
  EXPECT_EQ(description["rid"], 7);
  EXPECT_EQ(description["currentVersion"], "0.0.2");
  EXPECT_EQ(description["version"], "0.0.3");
  EXPECT_EQ(description["body"], "Fixes.");
  EXPECT_EQ(description["date"], "2026-12-01T00:00:00Z");

  std::vector<nlohmann::json> events;
  auto installed = u.download_and_install(**found, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back(), nlohmann::json({{"event", "Finished"}}));
  std::size_t total = 0;
  // The chunkLength values of all Progress events add up to the archive's byte count, so each byte
  // is reported exactly once.
  for (const auto& e : events)
    if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(total, archive.size());

  // Starting the installed program now starts the new version with its own page stream reader,
  // and nothing is left behind.
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n");
  EXPECT_EQ(installed_daemon(), "#!/bin/sh\necho lumoxd 0.0.3\n");
  EXPECT_EQ(read_text(module), "page streams 0.0.3\n");
  // Only the two programs remain in bin and only the reader in the module folder: no temporary or
  // old copies are left.
  EXPECT_EQ(files_in(install), 2u);
  EXPECT_EQ(files_in(modules), 1u);
}

TEST_F(UpdaterTest, RefusesATamperedArchiveOrAnotherKeyAndReplacesNothing) {
  struct Case {
    const char* what;
    bool tamper;
    bool other_key;
    const char* error;
  };
  // Each case publishes over the previous one. The check still succeeds, and the refusal comes at
  // download_and_install with the case's message.
  for (const Case& c :
       {Case{"flipped byte", true, false, "the update's signature does not match its contents"},
        Case{"wrong key", false, true, "the update is signed with another key than the configured one"}}) {
    publish("0.0.3", c.other_key ? stranger : signer, c.tamper);
    Updater u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.what;
    auto installed = u.download_and_install(**found, {});
    ASSERT_FALSE(installed.ok()) << c.what;
    EXPECT_EQ(installed.error().message, c.error) << c.what;
    // After the refusal, the folder still runs 0.0.2 and holds only its two files and the old
    // reader.
    EXPECT_EQ(run_installed(), "lumox-desktop 0.0.2\n") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2) << c.what;
    EXPECT_EQ(read_text(module), "page streams 0.0.2\n") << c.what;
  }
}

TEST_F(UpdaterTest, AnOlderOrEqualVersionIsNoUpdateAndIsRefusedByTheInstall) {
  Updater u = updater();
  for (const char* version : {"0.0.1", "0.0.2"}) {
    // Each version that is not newer than 0.0.2 is no update for check.
    publish(version, signer);
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value()) << version;

    // A release built by hand bypasses check, so download_and_install must refuse it with its own
    // version test, naming both versions.
    Release offered;
    offered.version = *parse_semver(version);
    offered.version_text = version;
    offered.url = server.base_url() + "/download";
    offered.signature = signer.sign(make_release_archive(dir.path(), version, page_streams_file_name()));
    auto installed = u.download_and_install(offered, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message,
              std::string("version ") + version + " is not newer than the running version 0.0.2");
  }
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.2\n");
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateAndOtherStatusesAreErrors) {
  Updater u = updater();
  // A 204 with an empty body means no update, not an error.
  feed_status = 204;
  feed_body = "";
  auto none = u.check();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Any other non-success status is an error that names the status.
  feed_status = 500;
  feed_body = "boom";
  auto failed = u.check();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "the update server answered HTTP 500");

  feed_status = 200;
  // A 200 feed that has a version but lacks url and signature is an error.
  feed_body = "{\"version\":\"0.0.3\"}";
  EXPECT_EQ(u.check().error().message, "the update feed lacks one of the texts version, url and signature");
}

TEST_F(UpdaterTest, AFeedThatCannotBeReachedIsAnErrorNotNoUpdate) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The server lives only in this block; its port is kept after it closes.
    FakeHttpServer gone([](const RecordedRequest&) { return FakeReply::with_body(200, "text/plain", {""}); });
    port = gone.port();
  }
  std::string endpoint =
      "http://127.0.0.1:" + std::to_string(port) + "/updates/{{target}}/{{arch}}/{{current_version}}";
  auto r = updater(endpoint).check();
  ASSERT_FALSE(r.ok());
  // The error text begins with the request's full URL, with the placeholders filled.
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                            "/updates/linux/x86_64/0.0.2)"))
      << r.error().message;
}

// Every file below `root` with its contents (folders as "/"), to compare an install folder before
// and after: a leftover file or a changed one shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root; a folder maps to "/", so an added or removed empty folder
  // also shows in a comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_text(e.path());
  return out;
}

// Makes a file immutable (chattr +i) for the life of the guard, where the file system and the
// user's privileges allow it.
class Immutable {
 public:
  explicit Immutable(fs::path p) : path_(std::move(p)) {
    // ok_ records whether chattr exited with 0; its output is discarded.
    ok_ = std::system(("chattr +i " + quote(path_.string()) + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~Immutable() {
    // Only a file that was made immutable is made mutable again.
    if (ok_) (void)std::system(("chattr -i " + quote(path_.string()) + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST_F(UpdaterTest, AnInstallThatCannotReplaceOneFileLeavesEveryOldFile) {
  publish("0.0.3", signer);
  Updater u = updater();
  const Release release = found_release(u);
  const auto before = snapshot(root);
  // The daemon is the second file put in place, the page's stream reader the third, the desktop
  // the first.
  for (const fs::path& stuck : {install / "lumoxd", module, install / "lumox-desktop"}) {
    Immutable guard(stuck);
    // Skips the whole test at the first file that cannot be made immutable.
    if (!guard.ok()) GTEST_SKIP() << "chattr +i does not work here (needs root and a file system with attributes)";
    auto installed = u.download_and_install(release, {});
    ASSERT_FALSE(installed.ok()) << stuck;
    EXPECT_TRUE(installed.error().message.starts_with("cannot replace " + stuck.string() + ": "))
        << installed.error().message;
    EXPECT_EQ(snapshot(root), before) << stuck;
  }
  // With every guard gone, the same release installs.
  ASSERT_TRUE(u.download_and_install(release, {}).ok());
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n");
}

TEST_F(UpdaterTest, AnInstallCutShortBetweenTwoRenamesIsUndoneAtTheNextStart) {
  publish("0.0.3", signer);
  Updater u = updater();
  // Downloaded once; each forked child installs from this same descriptor.
  auto archive = u.download(found_release(u), {});
  ASSERT_TRUE(archive.ok()) << archive.error().message;
  const auto before = snapshot(root);
  // The process ends right after the first, the second or the last of the three files went in.
  for (int placed : {1, 2, 3}) {
    // The install runs in a forked child. Its callback, called as each file goes in, exits with 0
    // right after the placed-th one, so nothing after that step runs. Reaching the line after the
    // install means the callback never stopped it, and the child exits with 1.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int n = 0;
      (void)install_archive(archive->fd.get(), install, u.config().files, [&](const fs::path&) {
        if (++n == placed) ::_exit(0);
      });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << placed;
    // The desktop goes in first, so in all three cases the new one is already in place.
    ASSERT_EQ(run_installed(), "lumox-desktop 0.0.3\n") << placed;

    // The recovery a start would run must report a restore with no problems and return the tree to
    // its state before the install.
    auto recovery = recover_interrupted_install(install, u.config().files);
    EXPECT_TRUE(recovery.restored) << placed;
    EXPECT_TRUE(recovery.problems.empty()) << placed;
    EXPECT_EQ(snapshot(root), before) << placed;
  }
  // With nothing left to undo, a start changes nothing, and the update installs.
  EXPECT_FALSE(recover_interrupted_install(install, u.config().files).restored);
  EXPECT_EQ(snapshot(root), before);
  // install takes the archive downloaded before the forks.
  ASSERT_TRUE(u.install(*archive).ok());
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n");
}

TEST_F(UpdaterTest, AStartOfTheProgramDuringAnInstallLeavesTheInstallAlone) {
  publish("0.0.3", signer);
  Updater u = updater();
  auto archive = u.download(found_release(u), {});
  ASSERT_TRUE(archive.ok()) << archive.error().message;
  int starts = 0;
  auto installed = install_archive(archive->fd.get(), install, u.config().files, [&](const fs::path&) {
    // Inside the callback the install is still in progress; a recovery run then, as by another
    // start of the program, must restore nothing.
    EXPECT_FALSE(recover_interrupted_install(install, u.config().files).restored);
    ++starts;
  });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // The callback ran once per file: three files.
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(installed_daemon(), "#!/bin/sh\necho lumoxd 0.0.3\n");
  EXPECT_EQ(read_text(module), "page streams 0.0.3\n");
}

TEST_F(UpdaterTest, ThePageStreamReaderIsReplacedOrAddedBesideTheProgramButNoFolderIsMadeForIt) {
  publish("0.0.3", signer);
  struct Case {
    const char* what;
    bool folder;  // the program has the module folder
    bool module;  // and a module in it
  };
  for (const Case& c :
       {Case{"replaced", true, true}, Case{"added", true, false}, Case{"program alone", false, false}}) {
    // SetUp rebuilds the 0.0.2 layout for each case; the published release stays the same.
    SetUp();
    if (!c.module) fs::remove(module);
    // Removing lib also removes the module folder.
    if (!c.folder) fs::remove_all(root / "lib");
    Updater u = updater();
    ASSERT_TRUE(u.download_and_install(found_release(u), {}).ok()) << c.what;
    EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n") << c.what;
    if (c.folder) EXPECT_EQ(read_text(module), "page streams 0.0.3\n") << c.what;
    else EXPECT_FALSE(fs::exists(root / "lib")) << c.what;
    EXPECT_EQ(files_in(install), 2u) << c.what;
  }
}

// The process's resident memory: now, and at its peak since reset_peak_memory().
long memory_kib(const char* field) {
  // Returns the number after `field` in /proc/self/status, or -1 when the field is absent. It is
  // also used for Threads:, whose value is a count, not KiB.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}
// Writing 5 to clear_refs resets the peak resident size VmHWM on Linux; returns false when the
// write fails.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The process's thread count once it has come down to `baseline` or below (a thread that has
// finished its work may take a moment to end, a server's worker among them), or what it is after a
// few seconds.
long threads_after(long baseline) {
  // Polls every 20 ms for at most 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long now = memory_kib("Threads:");
  while (now > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = memory_kib("Threads:");
  }
  return now;
}

TEST_F(UpdaterTest, ADownloadAnnouncedLargerThanTheLimitIsRefusedBeforeItsBody) {
  publish("0.0.3", signer);
  // 2 GiB announced; a first piece follows and then nothing, so only a refusal ends the call.
  FakeReply huge;
  // 2147483648 bytes is 2 GiB, four times the 536870912-byte limit in the expected message.
  huge.headers = {{"Content-Type", "application/gzip"}, {"Content-Length", "2147483648"}};
  huge.framing = FakeReply::Framing::Close;
  // One 64 KiB piece; hang then keeps the connection open with no more data.
  huge.body = {FakeStep{std::string(64 << 10, 'x'), nullptr, nullptr, {}}};
  huge.hang = true;
  download_reply = huge;
  Updater u = updater();
  const Release release = found_release(u);
  // The baselines for descriptors, threads and memory are taken only once the server is idle after
  // the check.
  server.wait_idle();
  const int descriptors = lumox::test::open_descriptors(::getpid());
  const long threads = memory_kib("Threads:");
  const bool peak = reset_peak_memory();
  const long rss = memory_kib("VmRSS:");

  std::vector<nlohmann::json> events;
  // The download runs on another thread, so a missing refusal is bounded at 30 seconds. A
  // std::async future's destructor waits for its task, so the server is stopped before failing.
  auto pending = std::async(std::launch::async,
                            [&] { return u.download(release, [&](const nlohmann::json& e) { events.push_back(e); }); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    server.stop();
    FAIL() << "the download was not refused before its body";
  }
  auto downloaded = pending.get();
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.error().message,
            "the download from " + server.base_url() + "/download is larger than 536870912 bytes");
  // No event at all: the refusal comes before Started.
  EXPECT_TRUE(events.empty()) << events.front().dump();
  if (peak) {
    // Peak resident growth stays under 16 MiB (16 × 1024 KiB), far below the announced size.
    EXPECT_LT(memory_kib("VmHWM:") - rss, 16 * 1024);
  }
  EXPECT_EQ(files_in(install), 2u);
  server.wait_idle();
  // No descriptor or thread outlives the refused download.
  EXPECT_EQ(lumox::test::open_descriptors(::getpid()), descriptors);
  EXPECT_LE(threads_after(threads), threads);
}

TEST_F(UpdaterTest, ADownloadGoesIntoAnUnnamedFileBesideTheProgramAndStopsAtTheLimit) {
  publish("0.0.3", signer);
  // Sent without a length, in two pieces with a pause between them.
  auto pause = std::make_shared<lumox::test::Gate>();
  FakeReply streamed;
  streamed.headers = {{"Content-Type", "application/gzip"}};
  // The second half waits on the gate `pause`, which the first Progress callback opens.
  streamed.body = {FakeStep{archive.substr(0, archive.size() / 2), nullptr, nullptr, {}},
                   FakeStep{archive.substr(archive.size() / 2), pause, nullptr, {}}};
  download_reply = streamed;
  Updater u = updater();
  const Release release = found_release(u);
  server.wait_idle();
  const int descriptors = lumox::test::open_descriptors(::getpid());
  const long threads = memory_kib("Threads:");

  // While the download waits for its second piece, the first is in a file in the program's folder
  // that has no name.
  std::vector<std::string> files_of_the_download;
  auto installed = u.download_and_install(release, [&](const nlohmann::json& e) {
    // Only the first Progress event, while the gate is still closed, inspects descriptors. The
    // gate is opened afterwards so the second half is sent.
    if (e["event"] != "Progress" || pause->is_open()) return;
    for (const std::string& target : lumox::test::descriptor_targets()) {
      // A descriptor target under the install folder ending in " (deleted)" is a file there with
      // no name, as /proc shows unlinked files.
      if (target.starts_with(install.string() + "/") && target.ends_with(" (deleted)"))
        files_of_the_download.push_back(target);
    }
    pause->open();
  });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // Exactly one such file held the partial download.
  EXPECT_EQ(files_of_the_download.size(), 1u);
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.3\n");

  // A download that grows past the limit (the archive is some hundred bytes) is cut there, and
  // nothing is installed.
  SetUp();
  download_reply.reset();
  // A 64-byte limit, below the archive's size.
  Updater small = updater("", 64);
  auto cut = small.download_and_install(found_release(small), {});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "the download from " + server.base_url() + "/download is larger than 64 bytes");
  EXPECT_EQ(run_installed(), "lumox-desktop 0.0.2\n");
  EXPECT_EQ(files_in(install), 2u);
  server.wait_idle();
  EXPECT_EQ(lumox::test::open_descriptors(::getpid()), descriptors);
  EXPECT_LE(threads_after(threads), threads);
}

TEST(UpdateArchive, EntriesOtherThanTheExecutablesAreRefused) {
  lumox::test::TempHome dir;
  fs::path stage = dir.path() / "stage";
  fs::create_directories(stage / "sub");
  fs::create_directories(stage / "bin");
  write_text(stage / "bin" / "lumox-desktop", "new");
  write_text(stage / "sub" / "evil", "x");
  fs::path tarball = dir.path() / "a.tar.gz";
  // The archive holds the desktop and sub/evil; the install folder holds only lumox-desktop.
  sh("tar -C " + quote(stage.string()) + " -czf " + quote(tarball.string()) + " bin/lumox-desktop sub/evil");
  fs::path install = dir.path() / "install";
  fs::create_directories(install);
  write_text(install / "lumox-desktop", "old");
  UniqueFd archive(::open(tarball.c_str(), O_RDONLY | O_CLOEXEC));
  // No callback is passed, and the file list comes from installed_files of the folder.
  auto r = install_archive(archive.get(), install, installed_files(install));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the update archive holds an unexpected entry: sub/evil");
  // The refusal leaves the old desktop's contents unchanged.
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
    // dialog is absent in the first round and false in the second; unknownKey is accepted in both.
    if (dialog) settings["dialog"] = false;
    auto config = make_config(settings, *parse_semver("0.0.2"), dir.path());
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->endpoints.size(), 1u);
  }
  // A config without endpoints is refused, and so is a pubkey that is not a key.
  EXPECT_FALSE(make_config({{"pubkey", key}}, *parse_semver("0.0.2"), dir.path()).ok());
  EXPECT_FALSE(
      make_config({{"endpoints", {"https://u.example/"}}, {"pubkey", "bad"}}, *parse_semver("0.0.2"), dir.path()).ok());
  // Every placeholder is filled, including a repeated one at each place it appears.
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", "linux", "x86_64",
                          "0.0.2"),
            "https://h/linux/x86_64/0.0.2?v=0.0.2");
}

}  // namespace
}  // namespace lumox::desktop::updater
