// Routes on a disk that fails, the way SQLite tests itself: the fault injector makes one kind of
// call fail (once, or from then on), and after each failure the answer, the store and the folder
// tree agree, also after a restart and in the files a killed daemon would leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat_route_fixture.hpp"
#include "db/faults.hpp"
#include "db/store.hpp"
#include "support/fake_providers.hpp"
#include "support/files.hpp"

namespace lumox::routes {
namespace {

#ifdef LUMOX_TEST_SEAMS

namespace fs = std::filesystem;
using db::faults::Call;
using db::faults::Plan;
using nlohmann::json;

constexpr int kEio = 5;

class StoreFaults : public testing::ChatRouteTest {
 protected:
  void TearDown() override {
    db::faults::disarm();
    ChatRouteTest::TearDown();
  }

  // What a daemon killed right now leaves of workspace `ws`, opened by a fresh daemon as `as`:
  // the files as they are on disk, without the WAL index that lives in shared memory.
  void crash_copy(const std::string& ws, const std::string& as) {
    fs::copy(workspace(ws), workspace(as), fs::copy_options::recursive);
    fs::remove(workspace(as) / ".internal" / "lumox.db-shm");
  }

  // A new daemon over the same files.
  void restart() {
    state.cache = std::make_shared<db::ConnectionCache>();
    router_ = std::make_unique<http::Router>(state, route_table());
  }

  json project(const std::string& ws, const std::string& id) {
    auto r = call("GET", "/workspaces/" + ws + "/projects/" + id);
    return r.status == 200 ? json::parse(r.body) : json();
  }
};

// A commit whose sync of the log fails (once or from then on), or whose frames cannot be written:
// the answer says what every later open finds, also one after a kill, and the project folder
// follows the row.
TEST_F(StoreFaults, ACommitWhoseLogSyncFailsIsAnsweredAsTheStoreThenHoldsIt) {
  struct Case {
    const char* what;
    std::function<http::Reply(const std::string& ws, const std::string& id)> change;
    // Whether workspace `w` holds the change, checked against the folder tree too.
    std::function<bool(const std::string& w, const std::string& id)> changed;
  };
  const auto chats = [&](const std::string& w) {
    return json::parse(call("GET", "/workspaces/" + w + "/chats").body).size();
  };
  const auto notes = [&](const std::string& w, const std::string& folder) {
    return workspace(w) / "projects" / folder / "notes.txt";
  };
  const Case cases[] = {
      {"a new chat",
       [&](const std::string& ws, const std::string&) {
         return call("POST", "/workspaces/" + ws + "/chats", json{{"model", "llama3"}}.dump());
       },
       [&](const std::string& w, const std::string&) { return chats(w) == 1; }},
      {"a renamed project",
       [&](const std::string& ws, const std::string& id) {
         return call("PATCH", "/workspaces/" + ws + "/projects/" + id, json{{"name", "New Name"}}.dump());
       },
       [&](const std::string& w, const std::string& id) {
         const bool renamed = project(w, id)["slug"] == "new-name";
         EXPECT_EQ(test::slurp(notes(w, renamed ? "new-name" : "old-name")), "Old Name");
         return renamed;
       }},
      {"a deleted project",
       [&](const std::string& ws, const std::string& id) {
         return call("DELETE", "/workspaces/" + ws + "/projects/" + id);
       },
       [&](const std::string& w, const std::string& id) {
         const bool gone = project(w, id).is_null();
         EXPECT_EQ(fs::exists(notes(w, "old-name")), !gone);
         return gone;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const struct {
      const char* what;
      Plan plan;
    } faults[] = {
        {"its sync fails once", Plan{Call::sync, "lumox.db-wal", 1, kEio, false}},
        {"its sync fails from then on", Plan{Call::sync, "lumox.db-wal", 1, kEio, true}},
        {"its frames cannot be written", Plan{Call::write, "lumox.db-wal", 1, kEio, true}},
    };
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(c.what) + ", " + f.what);
      const std::string ws = "w" + std::to_string(n++);
      auto made = call("POST", "/workspaces/" + ws + "/projects", json{{"name", "Old Name"}}.dump());
      ASSERT_EQ(made.status, 200) << made.body;
      const std::string id = json::parse(made.body)["id"];
      std::ofstream(notes(ws, "old-name")) << "Old Name";

      db::faults::arm(f.plan);
      const auto reply = c.change(ws, id);
      const int failed = db::faults::failures();
      db::faults::disarm();
      ASSERT_GE(failed, 1) << "the commit met the fault";
      ASSERT_TRUE(reply.status < 300 || reply.status == 500) << reply.body;
      const bool answered_stored = reply.status < 300;
      EXPECT_EQ(c.changed(ws, id), answered_stored);
      crash_copy(ws, ws + "-killed");
      EXPECT_EQ(c.changed(ws + "-killed", id), answered_stored) << "after a kill";
      restart();
      EXPECT_EQ(c.changed(ws, id), answered_stored) << "after a restart";
    }
  }
}

// The undo of a new AGENTS.md whose commit failed cannot rename the old file back: the old file
// is kept, and the next open puts it back, so the file says what the row says.
TEST_F(StoreFaults, AFailedUndoOfTheInstructionsKeepsTheOldFileForTheNextOpen) {
  auto r = call("POST", "/workspaces/w/projects", json{{"name", "Alpha"}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string id = json::parse(r.body)["id"];
  const fs::path agents = workspace("w") / "projects" / "alpha" / "AGENTS.md";
  const std::string before = test::slurp(agents);

  db::faults::arm(Plan{Call::write, "lumox.db-wal", 1, kEio, true});
  db::faults::arm(Plan{Call::rename, ".old", 1, kEio, true});
  auto patched = call("PATCH", "/workspaces/w/projects/" + id, json{{"instructions", "new text"}}.dump());
  db::faults::disarm();
  EXPECT_EQ(patched.status, 500) << patched.body;
  EXPECT_EQ(patched.body, "disk I/O error");

  restart();
  EXPECT_EQ(project("w", id)["instructions"], before);
  EXPECT_EQ(test::slurp(agents), before);
  for (const auto& entry : fs::directory_iterator(agents.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".AGENTS.md."), std::string::npos) << entry.path();
}

// A rename whose folder can reach neither its new place nor, with the slug, its old one: the
// client is told, and the folder is not left under its parked name for a request that makes an
// empty folder in its place.
TEST_F(StoreFaults, AParkedProjectFolderComesBackBeforeAnEmptyOneTakesItsPlace) {
  auto r = call("POST", "/workspaces/w/projects", json{{"name", "Old"}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string id = json::parse(r.body)["id"];
  std::ofstream(workspace("w") / "projects" / "old" / "notes.txt") << "mine";

  db::faults::arm(Plan{Call::rename, "/projects/new", 1, kEio, true});
  db::faults::arm(Plan{Call::write, "lumox.db-wal", 1, kEio, true, true});
  auto patched = call("PATCH", "/workspaces/w/projects/" + id, json{{"name", "New"}}.dump());
  db::faults::disarm();
  EXPECT_EQ(patched.status, 500) << patched.body;

  // The path route makes the project's folder when it is missing.
  auto path = call("GET", "/workspaces/w/projects/" + id + "/path");
  ASSERT_EQ(path.status, 200) << path.body;
  const fs::path folder = json::parse(path.body)["path"].get<std::string>();
  EXPECT_EQ(test::slurp(folder / "notes.txt"), "mine");
  EXPECT_EQ(folder.filename(), project("w", id)["slug"].get<std::string>());
}

TEST_F(StoreFaults, AtOpenAParkedFolderWinsOverAnEmptyOneOfItsProject) {
  auto r = call("POST", "/workspaces/w/projects", json{{"name", "Kept"}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string id = json::parse(r.body)["id"];
  const fs::path root = workspace("w") / "projects";
  // A folder parked by a daemon that is gone, and an empty folder made in its place since.
  const fs::path parked = root / (".moving.999999999.0." + id);
  fs::rename(root / "kept", parked);
  std::ofstream(parked / "notes.txt") << "mine";
  fs::create_directory(root / "kept");

  restart();
  EXPECT_EQ(call("GET", "/workspaces/w/projects").status, 200);
  EXPECT_EQ(test::slurp(root / "kept" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(parked));
}

// The row of a skill is stored, its folder cannot be put in place, and the row cannot be taken
// back: the skill must not be installed after a restart when the client was told it failed.
TEST_F(StoreFaults, ASkillInstallAnsweredAsFailedIsNotInstalledAfterARestart) {
  const fs::path source = home() / "source" / "writer";
  fs::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: writer\n---\n";

  db::faults::arm(Plan{Call::rename, "/skills/writer", 1, kEio, true});
  db::faults::arm(Plan{Call::write, "lumox.db-wal", 1, kEio, true, true});
  auto installed = call("POST", "/workspaces/w/skills", json{{"source", source.string()}}.dump());
  db::faults::disarm();
  EXPECT_EQ(installed.status, 500) << installed.body;

  restart();
  EXPECT_EQ(json::parse(call("GET", "/workspaces/w/skills").body), json::array());
  EXPECT_FALSE(fs::exists(workspace("w") / "skills" / "writer" / "SKILL.md"));
}

// A reply that cannot be stored ends with the store's error, not with `done`.
TEST_F(StoreFaults, AStreamWhoseReplyIsNotStoredEndsWithTheStoresError) {
  auto steps = test::pieces(test::ollama_stream({"Hi", " there"}));
  auto go = std::make_shared<test::Gate>();
  steps.front().wait_for = go;
  fake->script(test::kOllamaChatPath, test::ndjson_reply(std::move(steps)));
  make_chat("llama3");

  auto r = call("POST", "/workspaces/w/chats/c_1/stream", json{{"content", "hello"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The user's message is stored; from now on nothing more reaches the log.
  db::faults::arm(Plan{Call::write, "lumox.db-wal", 1, kEio, true});
  go->open();
  const std::string events = read_stream(r);
  db::faults::disarm();
  EXPECT_EQ(events,
            "event: token\ndata: Hi\n\n"
            "event: token\ndata:  there\n\n"
            "event: error\ndata: disk I/O error\n\n");

  restart();
  const db::Chat chat = stored_chat();
  ASSERT_EQ(chat.messages.size(), 1u);
  EXPECT_EQ(chat.messages[0].content, "hello");
}

#endif

}  // namespace
}  // namespace lumox::routes
