// Skill installs and tool probes against a running daemon: real git on local repositories, fake
// tools on the daemon's PATH, and /health answering while a clone or the probes are under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::call;
using lumox::test::DaemonProcess;

// Each test starts its own daemon process, with HOME and a `bin` folder for fake programs inside
// the scratch folder. The daemon sees only the environment passed to `start`.
class SkillsToolsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
  }
  // HOME always points into the scratch folder, whatever the test passes. PATH decides which git
  // and which tools the daemon finds.
  void start(std::map<std::string, std::string> env) {
    env["HOME"] = (root_ / "home").string();
    daemon_ = std::make_unique<DaemonProcess>(std::move(env));
    ASSERT_TRUE(daemon_->running());
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path file = root_ / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // Waits for a file that a fake program writes once it runs; bounded so a fault fails the test.
  static bool appears(const fs::path& file) {
    // 1200 polls of 25 ms bound the wait at 30 seconds.
    for (int i = 0; i < 1200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(file);
  }
  // Git runs here with a fixed PATH and with HOME set to the scratch folder, so any per-user git
  // configuration is read from there. EXPECT lets setup failures be reported while the test goes
  // on.
  fs::path bare_repository(const std::string& name, const std::string& manifest) {
    const fs::path work = root_ / ("work-" + name);
    fs::create_directories(work);
    std::ofstream(work / "SKILL.md") << manifest;
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", root_.string()}};
    EXPECT_EQ(lumox::test::run_process({"git", "-C", work.string(), "init", "-q"}, env).status, 0);
    EXPECT_EQ(lumox::test::run_process({"git", "-C", work.string(), "add", "SKILL.md"}, env).status, 0);
    EXPECT_EQ(lumox::test::run_process({"git", "-C", work.string(), "-c", "user.name=t", "-c",
                                        "user.email=t@example.invalid", "commit", "-q", "-m", "m"},
                                       env)
                  .status,
              0);
    const fs::path bare = root_ / "repos" / name;
    fs::create_directories(bare.parent_path());
    EXPECT_EQ(lumox::test::run_process({"git", "clone", "-q", "--bare", work.string(), bare.string()}, env).status, 0);
    return bare;
  }
  lumox::test::RawResponse install(const std::string& source) {
    return call(daemon_->port(), "POST", "/workspaces/w/skills", nlohmann::json{{"source", source}}.dump(), true);
  }

  // The test's scratch folder: the daemon's home, its fake programs and the repositories. Declared
  // before the daemon so the daemon stops before the folder is removed.
  lumox::test::TempHome scratch_;
  const fs::path root_ = scratch_.path();
  std::unique_ptr<DaemonProcess> daemon_;
};

// The GIT_CONFIG rewrite is given only to the daemon, so the https install succeeding shows the
// clone runs with the daemon's environment.
TEST_F(SkillsToolsE2eTest, InstallsFromGitAndFoldersWithTheDaemonsOwnEnvironment) {
  const fs::path writer = bare_repository("git@writer.git", "---\nname: Writer\ndescription: Writes things\n---\n");
  bare_repository("pdf-tools.git", "---\nname: PDF\n---\n");
  start({{"PATH", "/usr/bin:/bin"},
         {"GIT_CONFIG_COUNT", "1"},
         {"GIT_CONFIG_KEY_0", "url.file://" + (root_ / "repos").string() + "/.insteadOf"},
         {"GIT_CONFIG_VALUE_0", "https://example.invalid/org/"}});

  auto r = install("file://" + writer.string());
  ASSERT_EQ(r.status, 200) << r.body;
  auto skill = nlohmann::json::parse(r.body);
  EXPECT_EQ(skill["id"], "skill_git@writer");
  EXPECT_EQ(skill["source_kind"], "git");
  EXPECT_EQ(skill["name"], "Writer");
  EXPECT_EQ(skill["description"], "Writes things");
  auto again = install("file://" + writer.string());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Skill 'git@writer' already installed");

  auto rewritten = install("https://example.invalid/org/pdf-tools.git");
  ASSERT_EQ(rewritten.status, 200) << rewritten.body;
  EXPECT_EQ(nlohmann::json::parse(rewritten.body)["id"], "skill_pdf-tools");

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = install("https://127.0.0.1:9/none.git");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "git clone returned non-zero");
  }
  auto empty = install("https://x/");
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.body, "Skill '' already installed");
  auto upper = install("HTTPS://nowhere");
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "path does not exist: HTTPS://nowhere");

  fs::create_directories(root_ / "local" / "notes");
  // The folder has no SKILL.md, so the name falls back to "notes", taken from the path with its
  // trailing slash dropped.
  auto local = install((root_ / "local" / "notes").string() + "/");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(nlohmann::json::parse(local.body)["source_kind"], "path");
  EXPECT_EQ(nlohmann::json::parse(local.body)["name"], "notes");

  std::ofstream(root_ / "file.txt") << "x";
  auto from_file = install((root_ / "file.txt").string());
  EXPECT_EQ(from_file.status, 500);
  // Only the "copy failed: " prefix is checked here. The unit test pins the full system text.
  EXPECT_EQ(from_file.body.rfind("copy failed: ", 0), 0u) << from_file.body;
  EXPECT_FALSE(fs::exists(root_ / "home" / ".lumox" / "workspaces" / "w" / "skills" / "file.txt"));
}

// The fake git creates a marker, then waits for a release file and exits 1, which answers 400. The
// install runs on its own thread, so /health can be asked while the clone is held.
TEST_F(SkillsToolsE2eTest, HealthAnswersWhileACloneIsUnderWay) {
  // A git that announces itself and then waits for the test to let it go.
  script("git", "touch \"" + (root_ / "clone-started").string() +
                    "\"\n"
                    "while [ ! -e \"" +
                    (root_ / "release").string() + "\" ]; do /bin/sleep 0.05; done\nexit 1");
  start({{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}});
  auto pending = std::async(std::launch::async, [&] { return install("https://example.invalid/slow.git"); });
  ASSERT_TRUE(appears(root_ / "clone-started"));
  EXPECT_EQ(call(daemon_->port(), "GET", "/health").body, "ok");
  std::ofstream(root_ / "release") << "";
  EXPECT_EQ(pending.get().status, 400);
}

// True once the process is gone or only its exit status is left (nothing may reap an orphan here).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The fake git writes its pid to a ".part" file and renames it, so `appears` never sees a
// half-written id. `exec` keeps that same pid for the sleep.
TEST_F(SkillsToolsE2eTest, AChildOfTheDaemonEndsWhenTheDaemonIsKilled) {
  // A git that notes its process id and then waits as itself for far longer than any test.
  script("git", "echo $$ > \"" + (root_ / "git.pid").string() +
                    ".part\"\n"
                    "mv \"" +
                    (root_ / "git.pid").string() + ".part\" \"" + (root_ / "git.pid").string() +
                    "\"\n"
                    "exec /bin/sleep 600");
  start({{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}});
  auto pending = std::async(std::launch::async, [&] { return install("https://example.invalid/slow.git"); });
  ASSERT_TRUE(appears(root_ / "git.pid"));
  pid_t git = 0;
  std::ifstream(root_ / "git.pid") >> git;
  ASSERT_GT(git, 0);
  ASSERT_FALSE(ended(git));
  ::kill(daemon_->pid(), SIGKILL);
  // Killing the daemon ends the connection with no reply, which `call` reports as status 0.
  EXPECT_EQ(pending.get().status, 0);  // the connection ended without a reply
  bool gone = false;
  for (int i = 0; i < 1200 && !(gone = ended(git)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // A git still running after 30 seconds is killed here, so it does not outlive the test.
  if (!gone) ::kill(git, SIGKILL);
  EXPECT_TRUE(gone) << "git " << git << " outlived the daemon";
}

// PATH holds only the scratch `bin`, so `which` is linked in, and every other listed tool is
// missing unless faked. The fakes cover several cases: output that is trimmed down to its first
// line, output only on stderr, output that yields no version, and a probe that blocks until
// released while /health still answers.
TEST_F(SkillsToolsE2eTest, ToolsAreProbedOnTheDaemonsPathWhileHealthStillAnswers) {
  fs::create_symlink("/usr/bin/which", root_ / "bin" / "which");
  script("claude", "printf '  claude 1.2.3  \\r\\nsecond\\n'");
  script("codex", "echo 'codex 0.1' >&2");
  script("gemini", "printf 'v\\377\\n'");
  script("gh", ": > \"" + (root_ / "gh-started").string() +
                   "\"\n"
                   "while [ ! -e \"" +
                   (root_ / "release").string() + "\" ]; do /bin/sleep 0.05; done\necho gh 2.0");
  script("-rf", ": > \"" + (root_ / "dash-ran").string() + "\"");
  start({{"PATH", (root_ / "bin").string()}});

  auto pending = std::async(std::launch::async, [&] { return call(daemon_->port(), "GET", "/tools"); });
  ASSERT_TRUE(appears(root_ / "gh-started"));
  EXPECT_EQ(call(daemon_->port(), "GET", "/health").body, "ok");
  std::ofstream(root_ / "release") << "";
  auto listed = pending.get();
  ASSERT_EQ(listed.status, 200);
  auto tools = nlohmann::json::parse(listed.body);
  // The list always has these 12 entries in this fixed order. Entries whose binary is absent, such
  // as index 0, show `installed` false.
  ASSERT_EQ(tools.size(), 12u);
  const std::vector<std::string> binaries = {"ollama", "lms",   "claude", "codex", "cursor", "windsurf",
                                             "cline",  "goose", "aider",  "trae",  "gemini", "gh"};
  for (std::size_t i = 0; i < binaries.size(); ++i) EXPECT_EQ(tools[i]["binary"], binaries[i]);
  EXPECT_EQ(tools[2]["version"], "claude 1.2.3");
  EXPECT_EQ(tools[3]["installed"], true);
  EXPECT_TRUE(tools[3]["version"].is_null());
  EXPECT_TRUE(tools[10]["version"].is_null());
  EXPECT_EQ(tools[11]["version"], "gh 2.0");
  EXPECT_EQ(tools[0]["installed"], false);

  // A tool name starting with '-' or holding an encoded slash is refused with 400. The "-rf"
  // script never running shows that nothing was executed for it.
  for (const char* path : {"/tools/-rf", "/tools/a%2Fb"}) {
    EXPECT_EQ(call(daemon_->port(), "GET", path).status, 400) << path;
  }
  EXPECT_FALSE(fs::exists(root_ / "dash-ran"));
}

// The probe limit is cut to 500 ms through the environment. A binary that is found but whose
// version probe outlasts the limit is answered as installed with a null version, and a name
// outside the known list gets empty icon and description.
TEST_F(SkillsToolsE2eTest, AToolThatNeverEndsIsAnsweredAsInstalledWithoutVersion) {
  fs::create_symlink("/usr/bin/which", root_ / "bin" / "which");
  script("forever", "exec /bin/sleep 100000");
  // The probe's limit, shortened; `which` still finishes well within it.
  start({{"PATH", (root_ / "bin").string()}, {"LUMOX_TEST_PROBE_LIMIT_MS", "500"}});
  auto r = call(daemon_->port(), "GET", "/tools/forever");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"name":"forever","binary":"forever","installed":true,"version":null,"icon":"","description":""})");
}

}  // namespace
