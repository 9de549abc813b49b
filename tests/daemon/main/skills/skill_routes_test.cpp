// The skill routes through the real router, with a real workspace database in a temporary HOME
// and real git cloning from local repositories (no network).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "db/connection_cache.hpp"
#include "main/http/router.hpp"
#include "main/process/child.hpp"
#include "main/routes/route_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::http::Reply;
using lumox::http::Request;
using lumox::test::ScopedEnv;

// Runs the command with both output streams discarded and fails the test unless it both started
// and exited successfully. The failure message names only the program and its first argument, for
// example "git -C".
void run_ok(std::vector<std::string> argv) {
  lumox::process::Command c;
  c.argv = std::move(argv);
  c.out = lumox::process::Output::discard;
  c.err = lumox::process::Output::discard;
  auto done = lumox::process::run(c);
  ASSERT_TRUE(done.ok() && done->succeeded()) << c.argv[0] << " " << c.argv[1];
}

// Each test gets a fresh scratch folder with HOME pointed at its `home` subfolder. The router is
// built over a fresh connection cache and the full route table, with the other AppState member
// left null. Requests go straight to `Router::handle`, with no socket involved.
class SkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home folder is made before HOME is set, so the workspace tree the routes create under
    // `.lumox` has somewhere to go.
    fs::create_directories(root_ / "home");
    home_.emplace("HOME", (root_ / "home").string());
    router_ = std::make_unique<lumox::http::Router>(
        lumox::AppState{std::make_shared<lumox::db::ConnectionCache>(), nullptr}, lumox::routes::route_table());
  }
  // The router, and with it the connection cache, goes first, while HOME still points at the
  // scratch home. HOME is restored next, and the scratch folder itself is removed last, when the
  // fixture's members are destroyed.
  void TearDown() override {
    router_.reset();
    home_.reset();
  }

  // A bare repository at `root_/repos/<name>` whose one commit holds the given SKILL.md.
  fs::path bare_repository(const std::string& name, const std::string& manifest) {
    const fs::path work = root_ / ("work-" + name);
    fs::create_directories(work);
    std::ofstream(work / "SKILL.md") << manifest;
    run_ok({"git", "-C", work.string(), "init", "-q"});
    run_ok({"git", "-C", work.string(), "add", "SKILL.md"});
    // The identity is passed with `-c` so the commit succeeds whatever git configuration the
    // machine has.
    run_ok({"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
            "m"});
    const fs::path bare = root_ / "repos" / name;
    fs::create_directories(bare.parent_path());
    run_ok({"git", "clone", "-q", "--bare", work.string(), bare.string()});
    return bare;
  }

  Reply install(const std::string& source) {
    return send("POST", "/workspaces/w/skills", nlohmann::json{{"source", source}}.dump());
  }
  // Every request carries a JSON content type, even a GET or DELETE with an empty body.
  Reply send(const std::string& method, const std::string& path, std::string body = {}) {
    Request r{method, path, std::nullopt, {{"content-type", "application/json"}}, std::move(body)};
    return router_->handle(std::move(r));
  }
  // The folder where the routes keep workspace `w`'s skills, one subfolder per skill, under the
  // temporary HOME.
  fs::path skills() const { return root_ / "home" / ".lumox" / "workspaces" / "w" / "skills"; }

  lumox::test::TempHome scratch_;  // the home, the repositories and the copied folders
  // `root_` is initialised from `scratch_`, which only works because `scratch_` is declared, and
  // so constructed, first.
  const fs::path root_ = scratch_.path();
  // Optional so that SetUp can set HOME and TearDown can restore it before the folder goes.
  std::optional<ScopedEnv> home_;
  std::unique_ptr<lumox::http::Router> router_;
};

TEST_F(SkillRoutesTest, ClonesARepositoryOnceAndRefusesTheSecondInstall) {
  const fs::path bare =
      bare_repository("git@writer.git", "---\nname: \"Writer\"\ndescription: Writes things\nversion: 1.0\n---\n");
  const std::string source = "file://" + bare.string();
  Reply r = install(source);
  ASSERT_EQ(r.status, 200) << r.body;
  auto skill = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(skill["id"], "skill_git@writer");
  EXPECT_EQ(skill["name"], "Writer");
  EXPECT_EQ(skill["description"], "Writes things");
  EXPECT_EQ(skill["version"], "1.0");
  EXPECT_EQ(skill["source"], source);
  EXPECT_EQ(skill["source_kind"], "git");
  EXPECT_TRUE(fs::exists(skills() / "git@writer" / "SKILL.md"));

  // The second install finds both the row and the folder, so it answers 409 naming the folder.
  Reply again = install(source);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Skill 'git@writer' already installed");

  Reply list = send("GET", "/workspaces/w/skills");
  ASSERT_EQ(list.status, 200);
  // `ordered_json` keeps key order, so the listed entry must match the install reply field for
  // field and in the same order.
  auto listed = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], skill);
}

TEST_F(SkillRoutesTest, OnlyARecordedSkillWithItsFolderCountsAsInstalled) {
  const fs::path src = root_ / "src" / "writer";
  fs::create_directories(src);
  std::ofstream(src / "SKILL.md") << "---\nname: Writer\n---\n";
  // A folder that no row names, as a killed installation or a hand would leave it.
  fs::create_directories(skills() / "writer");
  std::ofstream(skills() / "writer" / "half.txt") << "x";
  Reply r = install(src.string());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(skills() / "writer" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(skills() / "writer" / "half.txt"));
  EXPECT_EQ(install(src.string()).status, 409);

  // A row whose folder has gone can be installed again too.
  fs::remove_all(skills() / "writer");
  ASSERT_EQ(install(src.string()).status, 200);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/workspaces/w/skills").body).size(), 1u);
  EXPECT_EQ(send("DELETE", "/workspaces/w/skills/skill_writer").status, 204);
  ASSERT_EQ(install(src.string()).status, 200);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(skills())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"writer"});
}

// Triggers make every insert into and every delete from the `skills` table fail. The removal of
// "writer" and the install of a source whose folder is named "stray" must then both fail with the
// database's message, and both folders must stay exactly as they were.
TEST_F(SkillRoutesTest, AnInstallationOrRemovalWhoseRowCannotChangeLeavesTheFoldersAsTheyWere) {
  const fs::path src = root_ / "src" / "writer";
  fs::create_directories(src);
  std::ofstream(src / "SKILL.md") << "---\nname: Writer\n---\n";
  ASSERT_EQ(install(src.string()).status, 200);
  fs::create_directories(skills() / "stray");
  std::ofstream(skills() / "stray" / "kept.txt") << "x";
  const fs::path stray_src = root_ / "src" / "stray";
  fs::create_directories(stray_src);
  std::ofstream(stray_src / "SKILL.md") << "---\nname: Stray\n---\n";
  {
    // A second cache on the same HOME opens the same workspace database. The block ends before any
    // request, so its lock and connection are released before the router uses the database.
    lumox::db::ConnectionCache cache;
    auto db = cache.open("w");
    ASSERT_TRUE(db.ok());
    auto held = (*db)->lock();
    ASSERT_TRUE(held.db().exec_batch(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON skills BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON skills BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  Reply removed = send("DELETE", "/workspaces/w/skills/skill_writer");
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(removed.body, "refused");
  Reply replaced = install(stray_src.string());
  EXPECT_EQ(replaced.status, 500);
  EXPECT_EQ(replaced.body, "refused");

  EXPECT_TRUE(fs::exists(skills() / "writer" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills() / "stray" / "kept.txt"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(skills())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"writer", "stray"}));
}

TEST_F(SkillRoutesTest, AnHttpsSourceRewrittenToALocalRepositoryTakesItsLastSegment) {
  bare_repository("pdf-tools.git", "no front matter\n");
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "url.file://" + (root_ / "repos").string() + "/.insteadOf");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "https://example.invalid/org/");
  Reply r = install("https://example.invalid/org/pdf-tools.git");
  ASSERT_EQ(r.status, 200) << r.body;
  auto skill = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(skill["id"], "skill_pdf-tools");
  EXPECT_EQ(skill["name"], "pdf-tools");  // no usable manifest: the folder name
  EXPECT_TRUE(skill["description"].is_null());
  EXPECT_TRUE(skill["version"].is_null());
}

// Both attempts answer 400, not 409, which shows a failed clone leaves no folder and no row
// behind.
TEST_F(SkillRoutesTest, FailedClonesLeaveNothingBehindAndOddSourcesGetTheirTexts) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply r = install("https://127.0.0.1:9/none.git");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "git clone returned non-zero");
  }
  EXPECT_TRUE(fs::is_empty(skills()));

  Reply empty = install("https://x/");
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.body, "Skill '' already installed");

  // Classification is case-sensitive: "HTTPS" is not the "http" prefix, so the source is taken as
  // a local path, which does not exist.
  Reply upper = install("HTTPS://nowhere");
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "path does not exist: HTTPS://nowhere");

  // A source is never read as one of git's own options.
  const fs::path marker = root_ / "ran";
  // This source contains "git@", so it goes to git. The marker never being created shows it was
  // not read as git's `--upload-pack` option.
  Reply option = install("--upload-pack=touch " + marker.string() + " git@x");
  EXPECT_EQ(option.status, 400);
  EXPECT_FALSE(fs::exists(marker));
}

// The manifest has CRLF line endings. The trailing slash is dropped from the folder name "writer"
// but kept in the stored `source`, and the subfolder is copied too.
TEST_F(SkillRoutesTest, CopiesALocalFolderAndCleansUpAFailedCopy) {
  const fs::path src = root_ / "src" / "writer";
  fs::create_directories(src / "sub");
  std::ofstream(src / "SKILL.md") << "---\r\nname: Local Writer\r\n---\r\n";
  std::ofstream(src / "sub" / "notes.txt") << "n";
  Reply r = install(src.string() + "/");
  ASSERT_EQ(r.status, 200) << r.body;
  auto skill = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(skill["id"], "skill_writer");
  EXPECT_EQ(skill["name"], "Local Writer");
  EXPECT_EQ(skill["source"], src.string() + "/");
  EXPECT_EQ(skill["source_kind"], "path");
  EXPECT_TRUE(fs::exists(skills() / "writer" / "sub" / "notes.txt"));

  const fs::path file = root_ / "plain.txt";
  std::ofstream(file) << "x";
  // A file is not a folder, so the copy fails with the system text. The half-made target is
  // removed: only "writer" remains in the skills folder.
  Reply from_file = install(file.string());
  EXPECT_EQ(from_file.status, 500);
  EXPECT_EQ(from_file.body, "copy failed: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(skills() / "plain.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(skills()), fs::directory_iterator()), 1);
  EXPECT_EQ(install(file.string()).status, 500);  // not 409: nothing was left behind
}

// The folder is named after the source path ("folder-name"), not the manifest's "Other Name", and
// removal by id deletes that recorded folder.
TEST_F(SkillRoutesTest, RemovalTakesTheRecordedFolderAndAnswers204Always) {
  const fs::path src = root_ / "src" / "folder-name";
  fs::create_directories(src);
  std::ofstream(src / "SKILL.md") << "---\nname: Other Name\n---\n";
  ASSERT_EQ(install(src.string()).status, 200);
  ASSERT_TRUE(fs::exists(skills() / "folder-name"));
  fs::create_directories(skills() / "unrecorded");

  EXPECT_EQ(send("DELETE", "/workspaces/w/skills/skill_folder-name").status, 204);
  EXPECT_FALSE(fs::exists(skills() / "folder-name"));
  EXPECT_EQ(send("GET", "/workspaces/w/skills").body, "[]");

  // An already removed id, a folder with no row, and an id without the "skill_" prefix all answer
  // 204 with an empty body. The unrecorded folder survives, so removal only deletes a folder that
  // has a row.
  for (const char* id : {"skill_folder-name", "skill_unrecorded", "nothing"}) {
    Reply r = send("DELETE", std::string("/workspaces/w/skills/") + id);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(fs::exists(skills() / "unrecorded"));
}

}  // namespace

namespace {

// With PATH holding only an empty folder, git cannot be started. That is a 500 carrying the system
// error, unlike the 400 given when git runs and exits non-zero.
TEST_F(SkillRoutesTest, AGitThatCannotStartIsA500WithTheSystemText) {
  fs::create_directories(root_ / "empty-path");
  ScopedEnv path("PATH", (root_ / "empty-path").string());
  Reply r = install("https://example.invalid/org/x.git");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "git clone failed: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(skills() / "x"));
}

// Plain file at `home/.lumox` means the workspace folder cannot be created beneath it, so listing,
// removal and install each answer 500.
TEST_F(SkillRoutesTest, ADatabaseThatCannotBeOpenedFailsEveryRouteWith500) {
  // A file where the workspace folder tree should start keeps the database from opening.
  std::ofstream(root_ / "home" / ".lumox") << "not a folder";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/workspaces/w/skills"}, {"DELETE", "/workspaces/w/skills/skill_x"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(send(method, path).status, 500);
  }
  EXPECT_EQ(install("/tmp").status, 500);
}

}  // namespace
