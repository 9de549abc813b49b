// What a killed daemon leaves beside the files and folders it replaces, and how the next writer
// or the next open of the workspace clears it without touching what a live writer still uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db/connection_cache.hpp"
#include "db/fs.hpp"
#include "db/paths.hpp"
#include "db/scratch.hpp"
#include "db/secrets_file.hpp"
#include "db/store.hpp"
#include "home_fixture.hpp"
#include "support/files.hpp"

namespace lumox::db {
namespace {

namespace fs = std::filesystem;
using lumox::test::slurp;

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  // The child exits at once and waitpid reaps it, so the returned pid belongs to no running
  // process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A live process other than this one.
pid_t other_live_pid() { return ::getppid(); }

std::string name_for(pid_t pid, const std::string& prefix, const std::string& tail, int n = 0) {
  return prefix + std::to_string(pid) + "." + std::to_string(n) + tail;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void touch(const fs::path& file, const std::string& text = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Masks off the file-type bits, so the result compares directly with octal permissions like
  // 0640.
  return st.st_mode & 07777;
}

class LeftoversTest : public testing::TempHomeTest {};

TEST(ScratchNames, CarryThePidAndTheTail) {
  const auto parsed = parse_scratch_name(".moving.123.4.proj_1_ff", kParkedPrefix);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, 123);
  EXPECT_EQ(parsed->tail, ".proj_1_ff");
  EXPECT_EQ(parse_scratch_name(".secrets.json.77.0.tmp", ".secrets.json.")->tail, ".tmp");
  // Rejected names: a non-numeric pid, a missing counter, an empty counter, a non-numeric counter,
  // no leading dot, and a different prefix.
  for (const char* other :
       {".moving.x.4.p", ".moving.12", ".moving.12.", ".moving.12.x", "moving.1.2.p", ".installing.1.2"}) {
    EXPECT_FALSE(parse_scratch_name(other, kParkedPrefix)) << other;
  }
}

TEST_F(LeftoversTest, AtomicWritesReplaceWholeKeepPermissionsAndLeaveNoTemporaryFile) {
  const fs::path file = home() / "AGENTS.md";
  touch(file, "old");
  ::chmod(file.c_str(), 0640);
  // as_before keeps the 0640 the old file had, while owner_only below sets 0600.
  ASSERT_TRUE(write_file_atomic(file, "new text", FileAccess::as_before));
  EXPECT_EQ(slurp(file), "new text");
  EXPECT_EQ(mode_of(file), 0640u);
  ASSERT_TRUE(write_file_atomic(file, "key", FileAccess::owner_only));
  EXPECT_EQ(mode_of(file), 0600u);
  // Only the target remains, so the temporary file used for the replacement is gone.
  EXPECT_EQ(names_in(home()), std::set<std::string>{"AGENTS.md"});

  // A file reached through a link is replaced where the link points, and the link stays.
  fs::create_directories(home() / "shared");
  touch(home() / "shared" / "rules.md", "shared");
  fs::create_symlink(home() / "shared" / "rules.md", home() / "linked.md");
  // Writing through the link replaces the file it points to, and the link itself is still a link
  // afterwards.
  ASSERT_TRUE(write_file_atomic(home() / "linked.md", "through the link", FileAccess::as_before));
  EXPECT_TRUE(fs::is_symlink(home() / "linked.md"));
  EXPECT_EQ(slurp(home() / "shared" / "rules.md"), "through the link");
  EXPECT_EQ(names_in(home() / "shared"), std::set<std::string>{"rules.md"});

  // A missing parent folder fails with the OS text for ENOENT.
  auto missing = write_file_atomic(home() / "no" / "AGENTS.md", "x", FileAccess::as_before);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(LeftoversTest, AWriteCutShortByAFullDiskKeepsTheOldTextWhole) {
  const fs::path file = home() / "AGENTS.md";
  touch(file, "old instructions");
  // A file-size limit stands in for a full disk: the write fails part of the way through.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // A 4096-byte limit cuts the 100000-byte write short partway through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and signal are restored before any assertion, so a failing check cannot leave them
  // in place for later tests.
  auto written = write_file_atomic(file, std::string(100000, 'n'), FileAccess::as_before);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File too large (os error 27)");
  // The old text is intact and no partial temporary file is left beside it.
  EXPECT_EQ(slurp(file), "old instructions");
  EXPECT_EQ(names_in(home()), std::set<std::string>{"AGENTS.md"});
}

TEST_F(LeftoversTest, TheNextSecretsWriteRemovesOnlyTemporaryFilesThatNoLiveWriterUses) {
  const fs::path internal = internal_dir("w");
  const std::string prefix = ".secrets.json.";
  // A dead pid and an unused counter of this process are the two names the write must remove.
  const std::string gone = name_for(gone_pid(), prefix, ".tmp");
  const std::string mine_unused = name_for(::getpid(), prefix, ".tmp", 999999);
  const std::string other_live = name_for(other_live_pid(), prefix, ".tmp");
  // A live ScratchPath of this process, which the write must leave alone while it exists.
  const ScratchPath in_use(internal, prefix, ".tmp");
  // Kept: a live other process's file, the one in use, malformed pids or counters, another prefix,
  // and an unrelated name.
  const std::set<std::string> untouched = {other_live,
                                           in_use.path().filename().string(),
                                           ".secrets.json.x.0.tmp",
                                           ".secrets.json.5.tmp",
                                           ".other.json.1.0.tmp",
                                           "notes.tmp"};
  for (const auto& name : untouched) touch(internal / name);
  touch(internal / gone);
  touch(internal / mine_unused);

  ASSERT_TRUE(update_secrets("w", [](Secrets& s) { s.openai_api_key = "sk-1"; }));
  std::set<std::string> expected = untouched;
  // The only addition is secrets.json itself.
  expected.insert("secrets.json");
  EXPECT_EQ(names_in(internal), expected);
}

class RecoveryTest : public LeftoversTest {
 protected:
  // Rows are written through one cache; a new cache then opens the workspace as a restarted
  // daemon does.
  void SetUp() override {
    LeftoversTest::SetUp();
    auto db = first_.open("w");
    ASSERT_TRUE(db);
    first_db_ = *db;
  }
  LockedDb held() { return first_db_->lock(); }
  void reopen() {
    // The restarted cache is destroyed when this returns, while first_ still holds its own
    // connection open.
    ConnectionCache restarted;
    ASSERT_TRUE(restarted.open("w"));
  }
  fs::path projects() const { return workspace("w") / "projects"; }
  fs::path skills() const { return workspace("w") / "skills"; }

  ConnectionCache first_;
  std::shared_ptr<WorkspaceDb> first_db_;
};

TEST_F(RecoveryTest, ParkedProjectFoldersGoWhereTheirRowsSayOrAwayWhenNoRowWantsThem) {
  const pid_t gone = gone_pid();
  const std::string prefix(kParkedPrefix);
  // A row's folder that merely looks like a parked name must be treated as that row's own folder.
  const std::string named_like_parked = name_for(gone, prefix, ".proj_1_gone", 5);
  {
    auto db = held();
    ASSERT_TRUE(insert_project(db, "proj_1_a", "Alpha", "alpha", "#f97316", 1));
    ASSERT_TRUE(insert_project(db, "proj_1_b", "Beta", "beta", "#f97316", 1));
    ASSERT_TRUE(insert_project(db, "proj_1_c", "Gamma", "gamma", "#f97316", 1));
    ASSERT_TRUE(insert_project(db, "proj_1_d", "Delta", "delta", "#f97316", 1));
    ASSERT_TRUE(insert_project(db, "proj_1_e", "Named", named_like_parked, "#f97316", 1));
  }
  struct Case {
    std::string name;      // a folder in projects/
    std::string expected;  // where its marker file ends up; empty when it is removed
  };
  // A parked folder of a dead pid whose row's folder is missing goes back there (alpha). Without a
  // row it is removed. A live pid's folder is left alone, as is one whose row's folder already
  // exists.
  const Case cases[] = {
      {name_for(gone, prefix, ".proj_1_a"), "alpha"},   // a rename or deletion that was not stored
      {name_for(gone, prefix, ".proj_1_gone", 1), ""},  // a deletion that was stored
      {name_for(other_live_pid(), prefix, ".proj_1_b"), name_for(other_live_pid(), prefix, ".proj_1_b")},
      {name_for(gone, prefix, ".proj_1_c", 2), name_for(gone, prefix, ".proj_1_c", 2)},  // its row's folder exists
      {"gamma", "gamma"},
      {named_like_parked, named_like_parked},  // a row names this folder as its own
      {"unrecorded", "unrecorded"},            // a folder no row names is the user's
  };
  for (const auto& c : cases) touch(projects() / c.name / "marker", c.name);
  const std::string stale_temp = name_for(gone, ".AGENTS.md.", ".tmp");
  const std::string live_temp = name_for(other_live_pid(), ".AGENTS.md.", ".tmp");
  // In delta, the stale temp of a dead pid is removed, while a live process's temp and AGENTS.md
  // stay.
  touch(projects() / "delta" / stale_temp);
  touch(projects() / "delta" / live_temp);
  touch(projects() / "delta" / "AGENTS.md", "kept");

  reopen();
  std::set<std::string> expected_names;
  for (const auto& c : cases) {
    if (c.expected.empty()) continue;
    expected_names.insert(c.expected);
    EXPECT_EQ(slurp(projects() / c.expected / "marker"), c.name);
  }
  // delta has no marker and so is absent from cases, but its folder remains.
  expected_names.insert("delta");
  EXPECT_EQ(names_in(projects()), expected_names);
  EXPECT_EQ(names_in(projects() / "delta"), (std::set<std::string>{live_temp, "AGENTS.md"}));
}

// A change killed after it put a project's new AGENTS.md in place left the old file under a
// second name; the row says whether the change was stored, and so which file stays.
TEST_F(RecoveryTest, AnInstructionsFileThatAKilledChangeReplacedIsTheOneItsRowSays) {
  const pid_t gone = gone_pid();
  struct Case {
    const char* what;
    std::string folder, row, file, old_name, old_text, expected;
    bool old_stays;
  };
  const std::string live_old = name_for(other_live_pid(), ".AGENTS.md.", ".old");
  // The row's instructions decide: matching the old text restores the old file, and matching the
  // new one keeps the new file. Gamma's row matches neither, so the hand-edited old file wins, and
  // delta's live pid leaves both files.
  const Case cases[] = {
      {"a change that was not stored", "alpha", "old text", "new text", name_for(gone, ".AGENTS.md.", ".old"),
       "old text", "old text", false},
      {"a change that was stored", "beta", "new text", "new text", name_for(gone, ".AGENTS.md.", ".old"), "old text",
       "new text", false},
      {"a file edited by hand before a change that was not stored", "gamma", "row text", "new text",
       name_for(gone, ".AGENTS.md.", ".old", 3), "edited by hand", "edited by hand", false},
      {"a change still under way", "delta", "old text", "new text", live_old, "old text", "new text", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto db = held();
    const std::string id = "proj_1_" + std::to_string(++n);
    ASSERT_TRUE(insert_project(db, id, c.folder, c.folder, "#f97316", 1));
    ProjectFields fields;
    fields.instructions = c.row;
    ASSERT_TRUE(update_project_row(db, id, fields));
    touch(projects() / c.folder / "AGENTS.md", c.file);
    touch(projects() / c.folder / c.old_name, c.old_text);
  }
  reopen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(slurp(projects() / c.folder / "AGENTS.md"), c.expected);
    // For the dead pids, the .old name is gone after recovery, whichever file ended up staying.
    EXPECT_EQ(fs::exists(projects() / c.folder / c.old_name), c.old_stays);
  }
}

TEST_F(RecoveryTest, SkillFoldersThatNoRowWantsGoAndAStoredInstallationIsFinished) {
  const pid_t gone = gone_pid();
  // A skill row whose folder looks like a staged name, so recovery must keep it.
  const std::string recorded_scratch_look = name_for(gone, std::string(kStagedPrefix), "", 9);
  {
    auto db = held();
    for (const std::string& folder : std::vector<std::string>{"writer", "kept", recorded_scratch_look}) {
      ASSERT_TRUE(upsert_skill(db, Skill{skill_id(folder), folder, std::nullopt, "/src", "path", std::nullopt, 1}));
    }
  }
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string live_staged = name_for(other_live_pid(), std::string(kStagedPrefix), "");
  // A dead pid's staged or discarded folder is removed. A parked folder goes back to writer if its
  // row exists, or is removed otherwise. A live staged folder, kept and the recorded look-alike
  // all stay.
  const Case cases[] = {
      {name_for(gone, std::string(kStagedPrefix), ""), ""},                  // a fetch cut short
      {name_for(gone, std::string(kDiscardedPrefix), "", 1), ""},            // a replaced folder on its way out
      {name_for(gone, std::string(kParkedPrefix), ".writer", 2), "writer"},  // its row was stored
      {name_for(gone, std::string(kParkedPrefix), ".never", 3), ""},         // its row was not
      {live_staged, live_staged},
      {"kept", "kept"},
      {recorded_scratch_look, recorded_scratch_look},
  };
  for (const auto& c : cases) touch(skills() / c.name / "SKILL.md", c.name);
  // A stale secrets temp file is also cleared on open, not only by the next secrets write.
  touch(internal_dir("w") / name_for(gone, ".secrets.json.", ".tmp"));

  reopen();
  std::set<std::string> expected_names;
  for (const auto& c : cases) {
    if (c.expected.empty()) continue;
    expected_names.insert(c.expected);
    EXPECT_EQ(slurp(skills() / c.expected / "SKILL.md"), c.name);
  }
  EXPECT_EQ(names_in(skills()), expected_names);
  // After recovery .internal holds only the database and its WAL companions.
  EXPECT_EQ(names_in(internal_dir("w")), (std::set<std::string>{"lumox.db", "lumox.db-shm", "lumox.db-wal"}));
}

}  // namespace
}  // namespace lumox::db
