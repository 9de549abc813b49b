/*
 * Checks the workspace project routes: creation, listing, reading, changing, deletion and the
 * folder route, together with the folder and AGENTS.md file each project keeps under the
 * workspace's projects directory. Slugs name folders, and a rename moves the folder only when the
 * new name is free. A failed file or row change leaves both exactly as they were, and deletion
 * removes a folder only when no other row names it. A subclass mounts a small private tmpfs so
 * that read-only folders and a full disk can be produced. Error bodies carry the operating
 * system's or the database's own text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "db/paths.hpp"
#include "db/store.hpp"
#include "main/log/logger.hpp"
#include "main/routes/projects.hpp"
#include "route_fixture.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using lumox::test::slurp;

// These are the ten colours new projects take, indexed by the number of projects already in the
// workspace modulo ten.
constexpr const char* kPalette[] = {"#f97316", "#ef4444", "#ec4899", "#a855f7", "#6366f1",
                                    "#3b82f6", "#06b6d4", "#10b981", "#84cc16", "#eab308"};

class ProjectRoutes : public testing::RouteTest {
 protected:
  // Posts a new project and returns the parsed reply, recording a failure on any status but 200.
  json create(const std::string& name) {
    auto r = call("POST", "/workspaces/w/projects", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  json patch(const std::string& id, const json& body, int status = 200) {
    auto r = call("PATCH", "/workspaces/w/projects/" + id, body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    // On an error status the raw body comes back as a JSON string, so callers can compare the
    // text.
    return status == 200 ? json::parse(r.body) : json(r.body);
  }
  // Where the project with this slug keeps its files.
  fs::path folder(const std::string& name) { return workspace("w") / "projects" / name; }
};

TEST_F(ProjectRoutes, CreateTrimsTheNameAndWritesTheTemplate) {
  const json p = create("  Beta  ");
  // The name is trimmed, and the slug is the trimmed name in lower case.
  EXPECT_EQ(p["name"], "Beta");
  EXPECT_EQ(p["slug"], "beta");
  EXPECT_EQ(p["color"], "#f97316");
  EXPECT_TRUE(p["description"].is_null());
  EXPECT_TRUE(p["knowledge"].is_null());
  EXPECT_GE(p["updated_at"].get<std::int64_t>(), p["created_at"].get<std::int64_t>());
  const std::string id = p["id"];
  // The id starts with "proj_", then the creation time and an underscore.
  EXPECT_EQ(id.rfind("proj_" + std::to_string(p["created_at"].get<std::int64_t>()) + "_", 0), 0u) << id;

  const std::string agents = slurp(folder("beta") / "AGENTS.md");
  // The file is the template for the trimmed name, 595 bytes for "Beta", and the reply's
  // instructions hold the same text.
  EXPECT_EQ(agents.size(), 595u);
  EXPECT_EQ(agents.substr(0, 8), "# Beta\n\n");
  EXPECT_EQ(agents, agents_template("Beta"));
  EXPECT_EQ(agents.substr(agents.size() - 20), "project should use.\n");
  EXPECT_NE(agents.find("- Avoid clich\xc3\xa9s (\"unlock\", \"empower\", \"revolutionize\")\n"), std::string::npos);
  EXPECT_EQ(p["instructions"], agents);

  // The reply's keys come in the record's order.
  auto r = call("GET", "/workspaces/w/projects/" + id);
  EXPECT_EQ(r.status, 200);
  // The read reply's keys begin in the record's order, with a null description written out.
  EXPECT_EQ(r.body.rfind("{\"id\":\"" + id + "\",\"name\":\"Beta\",\"slug\":\"beta\",\"description\":null,", 0), 0u);
}

TEST_F(ProjectRoutes, SlugsStayUniqueAndColoursFollowThePaletteByCount) {
  std::vector<std::string> slugs;
  std::vector<std::string> colors;
  for (const char* name : {"Alpha", "Alpha", "Alpha", "Alpha 2"}) {
    const json p = create(name);
    slugs.push_back(p["slug"]);
    colors.push_back(p["color"]);
  }
  // A taken slug gets the first free "-N" suffix, counting from 2. "Alpha 2" would become
  // "alpha-2", already taken, so it becomes "alpha-2-2".
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "alpha-2", "alpha-3", "alpha-2-2"}));
  EXPECT_EQ(colors, (std::vector<std::string>{kPalette[0], kPalette[1], kPalette[2], kPalette[3]}));
  for (const auto& s : slugs) EXPECT_TRUE(fs::exists(folder(s) / "AGENTS.md")) << s;
  // Projects five to eleven continue the palette; the eleventh finds ten projects and wraps back
  // to the first colour.
  for (int i = 4; i < 11; ++i) EXPECT_EQ(create("P" + std::to_string(i))["color"], kPalette[i % 10]) << i;

  auto list = call("GET", "/workspaces/w/projects");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).size(), 11u);
}

TEST_F(ProjectRoutes, ANameOfWhiteSpaceIsRefusedAfterTheDatabaseIsOpened) {
  // Each of these names trims to nothing.
  for (const char* name : {"   ", "", "\xe3\x80\x80\t"}) {
    auto r = call("POST", "/workspaces/w/projects", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "name required");
  }
  // The database file exists although every creation was refused, so the name is checked only
  // after the workspace database is opened.
  EXPECT_TRUE(fs::exists(workspace("w") / ".internal" / "lumox.db"));
  EXPECT_EQ(json::parse(call("GET", "/workspaces/w/projects").body), json::array());
}

TEST_F(ProjectRoutes, ACreationReusesAFolderThatNoRowNames) {
  fs::create_directories(folder("gamma"));
  // A folder with no matching row is reused, and its old AGENTS.md is replaced by the template.
  std::ofstream(folder("gamma") / "AGENTS.md") << "old";
  const json p = create("Gamma");
  EXPECT_EQ(p["slug"], "gamma");
  EXPECT_EQ(slurp(folder("gamma") / "AGENTS.md"), agents_template("Gamma"));
}

TEST_F(ProjectRoutes, ACreationWhoseFolderOrFileCannotBeWrittenWarnsAndStillAnswersTheProject) {
  // Sends logs to standard output so the warnings can be captured.
  log::install(log::Filter::from_env_value(nullptr), false);
  fs::create_directories(workspace("w"));
  // A plain file named projects keeps the project folder from being made.
  std::ofstream(workspace("w") / "projects") << "a file in the way";
  ::testing::internal::CaptureStdout();
  const json p = create("Delta");
  std::string logged = ::testing::internal::GetCapturedStdout();
  // The project is still created and answered with the template text, though nothing was written.
  EXPECT_EQ(p["instructions"], agents_template("Delta"));
  EXPECT_NE(logged.find(" WARN lumoxd: create project dir error=Not a directory (os error 20)\n"), std::string::npos)
      << logged;

  fs::remove(workspace("w") / "projects");
  // A directory standing where AGENTS.md goes makes the file write fail instead.
  fs::create_directories(folder("epsilon") / "AGENTS.md");
  ::testing::internal::CaptureStdout();
  const json q = create("Epsilon");
  logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(q["instructions"], agents_template("Epsilon"));
  EXPECT_NE(logged.find(" WARN lumoxd: write AGENTS.md error=Is a directory (os error 21)\n"), std::string::npos)
      << logged;
}

TEST_F(ProjectRoutes, ReadAndFolderOfAnUnknownIdAnswer404) {
  for (const char* target : {"/workspaces/w/projects/nope", "/workspaces/w/projects/nope/path"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "project not found");
  }
  EXPECT_EQ(patch("nope", json::object(), 404), "project not found");
}

TEST_F(ProjectRoutes, ChangeRefusesASlugThatIsNotOneFolderName) {
  const json p = create("Alpha");
  for (const char* slug : {"..", ".", "", "a/b"}) {
    // Each refused slug fails the whole change with 400 and a non-empty message, so the name in
    // the same body is not applied either.
    EXPECT_EQ(patch(p["id"], json{{"slug", slug}, {"name", "Other"}}, 400).get<std::string>().empty(), false);
  }
  auto again = json::parse(call("GET", "/workspaces/w/projects/" + p["id"].get<std::string>()).body);
  EXPECT_EQ(again["name"], "Alpha");
  EXPECT_EQ(again["slug"], "alpha");
}

TEST_F(ProjectRoutes, ChangeSetsGivenFieldsVerbatimAndWritesInstructions) {
  const json p = create("Alpha");
  const std::string id = p["id"];
  // Given fields are stored as sent: an empty description stays an empty string rather than null.
  json changed = patch(id, json{{"description", ""}, {"color", "#000000"}, {"knowledge", "k"}});
  EXPECT_EQ(changed["description"], "");
  EXPECT_EQ(changed["color"], "#000000");
  EXPECT_EQ(changed["knowledge"], "k");
  EXPECT_EQ(changed["name"], "Alpha");

  changed = patch(id, json{{"instructions", ""}});
  EXPECT_EQ(changed["instructions"], "");
  // Empty instructions write an empty file.
  EXPECT_EQ(slurp(folder("alpha") / "AGENTS.md"), "");

  // A missing folder is made again for the instructions.
  fs::remove_all(folder("alpha"));
  patch(id, json{{"instructions", "# Mine\n"}});
  EXPECT_EQ(slurp(folder("alpha") / "AGENTS.md"), "# Mine\n");

  // An empty body changes nothing but the time; nulls count as not given.
  changed = patch(id, json{{"name", nullptr}, {"color", nullptr}});
  EXPECT_EQ(changed["color"], "#000000");
  EXPECT_EQ(changed["name"], "Alpha");
}

TEST_F(ProjectRoutes, InstructionsThatCannotBeWrittenAreAnsweredWithTheSystemText) {
  const std::string id = create("Alpha")["id"];
  // Case order matters: the second case's remove_all also clears the directory the first case left
  // in the file's place.
  std::ofstream(folder("alpha") / "AGENTS.md") << "old text";
  struct Case {
    const char* what;
    std::function<void()> block;
    std::string body;
  };
  const Case cases[] = {
      {"the file's place is a folder",
       [&] {
         fs::remove(folder("alpha") / "AGENTS.md");
         fs::create_directories(folder("alpha") / "AGENTS.md");
       },
       "Is a directory (os error 21)"},
      {"the project's folder is a file",
       [&] {
         fs::remove_all(folder("alpha"));
         std::ofstream(folder("alpha")) << "in the way";
       },
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.block();
    // Each blocked write answers 500 with the operating system's text for that error.
    EXPECT_EQ(patch(id, json{{"instructions", "new text"}}, 500), c.body);
  }
  // Once the blocking file is gone, the folder is made again and the write succeeds.
  fs::remove(folder("alpha"));
  patch(id, json{{"instructions", "new text"}});
  EXPECT_EQ(slurp(folder("alpha") / "AGENTS.md"), "new text");
}

// Every way the instructions' file can fail to be written, each in a request that also renames
// the project and changes its description: the failure is answered with the system's text and
// the row, the slug, the folder and the old file stay exactly as they were. The workspace lives
// on a small tmpfs of the test's own, so that the disk can be filled.
class ProjectChangeFailures : public ProjectRoutes {
 protected:
  void SetUp() override {
    ProjectRoutes::SetUp();
    // Private mounts may be unavailable; the test is then skipped with the reason given.
    mounts.emplace();
    if (!mounts->failure().empty()) GTEST_SKIP() << mounts->failure();
    fs::create_directories(workspace("w"));
    // A 1 MiB tmpfs over the workspace makes the disk small enough to fill.
    ASSERT_EQ(mounts->tmpfs(workspace("w"), 1 << 20), "");
  }
  void TearDown() override {
    // Nothing stays mounted under the home that is removed next.
    state.cache.reset();
    mounts.reset();
    ProjectRoutes::TearDown();
  }
  // The project's folders and every entry in them, scratch files included.
  std::set<std::string> tree() {
    // Relative paths let trees be compared before and after a change, so a leftover staged file
    // would add an entry.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(workspace("w") / "projects"))
      names.insert(fs::relative(entry.path(), workspace("w") / "projects").string());
    return names;
  }

  std::optional<test::PrivateMounts> mounts;
};

TEST_F(ProjectChangeFailures, AFailedWriteOfTheInstructionsChangesNothing) {
  const std::string id = create("Alpha")["id"];
  // The old text lets each case show that the file was never replaced.
  std::ofstream(folder("alpha") / "AGENTS.md") << "old text";
  const fs::path filler = workspace("w") / "filler";
  struct Case {
    const char* what;
    std::function<void()> block;
    std::string body;
    std::function<void()> unblock;
  };
  // Each case blocks the write in one way, names the expected text, and then undoes the block.
  const Case cases[] = {
      {"the project's folder is read-only", [&] { ASSERT_EQ(mounts->read_only(folder("alpha")), ""); },
       "Read-only file system (os error 30)", [&] { mounts->unmount(folder("alpha")); }},
      {"a folder stands where the file should be",
       [&] {
         fs::rename(folder("alpha") / "AGENTS.md", workspace("w") / "kept");
         // The old file is moved aside to be put back later, and a directory that holds an entry
         // takes its place.
         fs::create_directories(folder("alpha") / "AGENTS.md" / "inner");
       },
       "Is a directory (os error 21)",
       [&] {
         fs::remove_all(folder("alpha") / "AGENTS.md");
         fs::rename(workspace("w") / "kept", folder("alpha") / "AGENTS.md");
       }},
      {"the disk is full", [&] { ASSERT_GT(test::fill_disk(filler), 0u); }, "No space left on device (os error 28)",
       [&] { fs::remove(filler); }},
      // The staged file takes the one free page; the commit of the row then finds no room.
      {"the file fits but the row does not", [&] { ASSERT_GT(test::fill_disk(filler, 1), 0u); },
       "database or disk is full", [&] { fs::remove(filler); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Snapshots the stored project so the row can be compared byte for byte after the failed
    // change.
    const std::string before = call("GET", "/workspaces/w/projects/" + id).body;
    c.block();
    // The tree is taken after blocking, so the comparison covers only what the failed change
    // itself did.
    const std::set<std::string> folders = tree();
    // A rename, a new description and new instructions go together, so a partial success would
    // show in the row, the slug or the folders.
    auto r = call("PATCH", "/workspaces/w/projects/" + id,
                  json{{"name", "Gamma"}, {"description", "new"}, {"instructions", "new text"}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(call("GET", "/workspaces/w/projects/" + id).body, before);
    EXPECT_EQ(tree(), folders);
    // Undoing the block restores the state the next case starts from.
    c.unblock();
    EXPECT_EQ(slurp(folder("alpha") / "AGENTS.md"), "old text");
    EXPECT_EQ(json::parse(call("GET", "/workspaces/w/projects").body).size(), 1u);
  }

  // With the way clear the same change goes through whole.
  const json changed = patch(id, json{{"name", "Gamma"}, {"description", "new"}, {"instructions", "new text"}});
  // The slug, description and file all change together, and only the gamma folder remains.
  EXPECT_EQ(changed["slug"], "gamma");
  EXPECT_EQ(changed["description"], "new");
  EXPECT_EQ(changed["instructions"], "new text");
  EXPECT_EQ(tree(), (std::set<std::string>{"gamma", "gamma/AGENTS.md"}));
  EXPECT_EQ(slurp(folder("gamma") / "AGENTS.md"), "new text");
}

TEST_F(ProjectChangeFailures, AChangeWithoutInstructionsOnAFullDiskChangesNothing) {
  const std::string id = create("Alpha")["id"];
  const std::string before = call("GET", "/workspaces/w/projects/" + id).body;
  // The disk fills before a change that writes no file.
  ASSERT_GT(test::fill_disk(workspace("w") / "filler"), 0u);
  auto r = call("PATCH", "/workspaces/w/projects/" + id, json{{"name", "Gamma"}, {"knowledge", "k"}}.dump());
  EXPECT_EQ(r.status, 500);
  // The row commit fails with the database's own text.
  EXPECT_EQ(r.body, "database or disk is full");
  EXPECT_EQ(call("GET", "/workspaces/w/projects/" + id).body, before);
  // The folder was not renamed to gamma even though the name changed.
  EXPECT_EQ(tree(), (std::set<std::string>{"alpha", "alpha/AGENTS.md"}));
}

TEST_F(ProjectRoutes, RenamesAndDeletionsLeaveNothingBesideTheProjectFolders) {
  const std::string id = create("Alpha")["id"];
  create("Beta");
  // Gamma's folder replaces alpha's and receives the given instructions.
  patch(id, json{{"name", "Gamma"}, {"instructions", "mine"}});
  // Lists each project folder and the entries directly inside it. As a set, both AGENTS.md files
  // count as one name, so any leftover scratch entry would add a name.
  auto listed = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(workspace("w") / "projects")) {
      names.insert(entry.path().filename().string());
      for (const auto& inner : fs::directory_iterator(entry.path())) names.insert(inner.path().filename().string());
    }
    return names;
  };
  EXPECT_EQ(listed(), (std::set<std::string>{"gamma", "beta", "AGENTS.md"}));
  EXPECT_EQ(slurp(folder("gamma") / "AGENTS.md"), "mine");
  EXPECT_EQ(call("DELETE", "/workspaces/w/projects/" + id).status, 204);
  EXPECT_EQ(listed(), (std::set<std::string>{"beta", "AGENTS.md"}));
}

TEST_F(ProjectRoutes, ARenameOrDeletionWhoseRowCannotChangeLeavesTheFolderWhereTheRowSays) {
  const std::string id = create("Alpha")["id"];
  std::ofstream(folder("alpha") / "notes.txt") << "mine";
  // Installs a trigger that aborts the given statement with the text "refused", replacing any
  // earlier one.
  const auto refuse = [&](const std::string& trigger) {
    auto db = state.cache->open("w");
    ASSERT_TRUE(db.ok());
    auto held = (*db)->lock();
    ASSERT_TRUE(held.db().exec_batch(("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse " + trigger +
                                      " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                                         .c_str()));
  };
  refuse("BEFORE UPDATE OF slug ON projects");
  auto renamed = call("PATCH", "/workspaces/w/projects/" + id, json{{"name", "Gamma"}}.dump());
  EXPECT_EQ(renamed.status, 500);
  // The trigger's message comes back as the body.
  EXPECT_EQ(renamed.body, "refused");
  refuse("BEFORE DELETE ON projects");
  auto deleted = call("DELETE", "/workspaces/w/projects/" + id);
  EXPECT_EQ(deleted.status, 500);
  EXPECT_EQ(deleted.body, "refused");

  auto kept = call("GET", "/workspaces/w/projects/" + id);
  ASSERT_EQ(kept.status, 200);
  // Neither the failed rename nor the failed deletion moved or removed the folder, and its extra
  // file survives.
  EXPECT_EQ(json::parse(kept.body)["slug"], "alpha");
  EXPECT_EQ(slurp(folder("alpha") / "notes.txt"), "mine");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(workspace("w") / "projects"))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"alpha"});
}

TEST_F(ProjectRoutes, RenameMovesTheFolderAndASlugOnlyChangeMovesNothing) {
  const json p = create("Alpha");
  const std::string id = p["id"];
  // A name change derives the slug from the name, and a slug sent in the same body is ignored.
  json changed = patch(id, json{{"name", "Gamma"}, {"slug", "ignored"}});
  EXPECT_EQ(changed["name"], "Gamma");
  EXPECT_EQ(changed["slug"], "gamma");
  EXPECT_FALSE(fs::exists(folder("alpha")));
  EXPECT_TRUE(fs::exists(folder("gamma") / "AGENTS.md"));

  // Same name: no move, the given slug is stored as it is.
  changed = patch(id, json{{"name", "Gamma"}, {"slug", "custom"}});
  // With the name unchanged, the given slug is stored verbatim and no folder moves.
  EXPECT_EQ(changed["slug"], "custom");
  EXPECT_TRUE(fs::exists(folder("gamma")));
  EXPECT_FALSE(fs::exists(folder("custom")));

  // Later folder work uses the folder the new slug names.
  auto path = call("GET", "/workspaces/w/projects/" + id + "/path");
  ASSERT_EQ(path.status, 200);
  // The folder route creates the folder that the new slug names.
  EXPECT_EQ(json::parse(path.body)["path"], folder("custom").string());
  EXPECT_TRUE(fs::is_directory(folder("custom")));
  EXPECT_EQ(path.body, (json{{"path", folder("custom").string()}}.dump()));
}

TEST_F(ProjectRoutes, RenamingOntoAnotherProjectsSlugGetsAUniqueOneAndLeavesTheOtherFolder) {
  const json a = create("Alpha");
  const json b = create("Beta");
  std::ofstream(folder("alpha") / "notes.txt") << "alpha's";
  const json renamed = patch(b["id"], json{{"name", "Alpha"}});
  // Beta takes the first free suffix instead of Alpha's slug, and Alpha's folder is left alone.
  EXPECT_EQ(renamed["slug"], "alpha-2");
  EXPECT_TRUE(fs::exists(folder("alpha-2") / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(folder("beta")));
  EXPECT_EQ(slurp(folder("alpha") / "notes.txt"), "alpha's");

  // Renaming back to its own slug's name keeps the folder where it is.
  const json same = patch(a["id"], json{{"name", "ALPHA"}});
  // "ALPHA" lowercases to Alpha's own slug, so the slug and folder stay.
  EXPECT_EQ(same["slug"], "alpha");
  EXPECT_TRUE(fs::exists(folder("alpha") / "notes.txt"));
}

TEST_F(ProjectRoutes, DeletionNeverRemovesAFolderThatAnotherProjectNames) {
  const json a = create("Alpha");
  const json b = create("Beta");
  // Point Beta at Alpha's folder through a slug-only change.
  patch(b["id"], json{{"slug", "alpha"}});
  // Deleting Beta leaves the folder, because Alpha's row still names it.
  EXPECT_EQ(call("DELETE", "/workspaces/w/projects/" + b["id"].get<std::string>()).status, 204);
  EXPECT_TRUE(fs::exists(folder("alpha") / "AGENTS.md"));
  EXPECT_EQ(call("DELETE", "/workspaces/w/projects/" + a["id"].get<std::string>()).status, 204);
  // Alpha was the last row naming the folder, so the folder is removed.
  EXPECT_FALSE(fs::exists(folder("alpha")));
  EXPECT_TRUE(fs::exists(folder("beta")));  // no row names it any more, but nobody deleted it
}

TEST_F(ProjectRoutes, DeletionKeepsChatsWithoutTheirProjectAndAnswers204Twice) {
  const json p = create("Alpha");
  const std::string id = p["id"];
  // A chat tied to the project shows what deletion does to chats.
  auto chat = call("POST", "/workspaces/w/chats", json{{"model", "gpt-4o"}, {"project_id", id}}.dump());
  ASSERT_EQ(chat.status, 200) << chat.body;
  const std::string chat_id = json::parse(chat.body)["id"];

  for (int i = 0; i < 2; ++i) {
    auto r = call("DELETE", "/workspaces/w/projects/" + id);
    // A second deletion of the same id still answers 204 with an empty body.
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_FALSE(fs::exists(folder("alpha")));
  auto gone = call("GET", "/workspaces/w/projects/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "project not found");
  auto kept = call("GET", "/workspaces/w/chats/" + chat_id);
  ASSERT_EQ(kept.status, 200);
  // The chat survives with its project link cleared.
  EXPECT_TRUE(json::parse(kept.body)["project_id"].is_null());
  // An id that never existed also answers 204.
  EXPECT_EQ(call("DELETE", "/workspaces/w/projects/never-there").status, 204);
}

TEST_F(ProjectRoutes, ARenameOfAProjectWithoutSlugMovesTheFolderNamedByItsId) {
  {
    auto db = state.cache->open("w");
    ASSERT_TRUE(db.ok());
    auto held = (*db)->lock();
    // Inserts a row without a slug directly, without going through the route.
    ASSERT_TRUE(held.db().exec_batch("INSERT INTO projects (id, name, created_at) VALUES ('p_old', 'Old', 1)").ok());
  }
  // The folder of a project without a slug is named by its id.
  fs::create_directories(folder("p_old"));
  const json changed = patch("p_old", json{{"name", "New Name"}});
  EXPECT_EQ(changed["slug"], "new-name");
  EXPECT_TRUE(fs::exists(folder("new-name")));
  EXPECT_FALSE(fs::exists(folder("p_old")));
}

TEST_F(ProjectRoutes, ARenameKeepsTheOldSlugWhenTheNewFolderIsAlreadyTaken) {
  const json p = create("Alpha");
  fs::create_directories(folder("omega"));
  std::ofstream(folder("omega") / "stray.txt") << "not a project's";
  // The new name's folder is already taken by a stray folder.
  const json changed = patch(p["id"], json{{"name", "Omega"}});
  EXPECT_EQ(changed["name"], "Omega");
  // The files stay reachable: neither folder moved, so the slug still names Alpha's folder.
  EXPECT_EQ(changed["slug"], "alpha");
  EXPECT_TRUE(fs::exists(folder("alpha") / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(folder("omega") / "AGENTS.md"));
}

TEST_F(ProjectRoutes, TheFolderRouteMakesTheFolderAgainAlsoOnHead) {
  const json p = create("Alpha");
  const std::string target = "/workspaces/w/projects/" + p["id"].get<std::string>() + "/path";
  fs::remove_all(folder("alpha"));
  auto head = call("HEAD", target);
  EXPECT_EQ(head.status, 200);
  // HEAD also makes the missing folder again.
  EXPECT_TRUE(fs::is_directory(folder("alpha")));
  fs::remove_all(folder("alpha"));
  auto get = call("GET", target);
  EXPECT_EQ(json::parse(get.body)["path"], folder("alpha").string());
  EXPECT_TRUE(fs::is_directory(folder("alpha")));
}

TEST_F(ProjectRoutes, ADamagedDatabaseAnswers500WithSqlitesText) {
  fs::create_directories(workspace("w") / ".internal");
  // 4096 bytes of filler make a file that SQLite refuses as not a database.
  std::ofstream(workspace("w") / ".internal" / "lumox.db") << std::string(4096, 'x');
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/workspaces/w/projects"},
                                                        {"GET", "/workspaces/w/projects/p"},
                                                        {"DELETE", "/workspaces/w/projects/p"},
                                                        {"GET", "/workspaces/w/projects/p/path"},
                                                        {"GET", "/workspaces/w/chats"},
                                                        {"DELETE", "/workspaces/w/chats/c"}}) {
    auto r = call(method, target);
    EXPECT_EQ(r.status, 500) << method << " " << target;
    // Each route, the chat routes included, answers 500 with SQLite's own text.
    EXPECT_EQ(r.body, "file is not a database") << method << " " << target;
  }
  auto created = call("POST", "/workspaces/w/projects", R"({"name":"x"})");
  EXPECT_EQ(created.status, 500);
  // Creation reports the same database error.
  EXPECT_EQ(created.body, "file is not a database");
}

}  // namespace
}  // namespace lumox::routes
