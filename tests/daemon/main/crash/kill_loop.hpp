// The real daemon killed with SIGKILL again and again while it writes secrets, projects, chats and
// skills and streams replies (real git, a local folder copy, a loopback Ollama fake), and started
// again after each kill on the same HOME. After every kill the database must pass SQLite's
// integrity check, and after every restart everything the daemon acknowledged must be there, no
// temporary file or folder without a row may be left, and every skill must install again.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/secrets_file.hpp"
#include "support/fake_providers.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace lumox::crash_test {

namespace fs = std::filesystem;
using nlohmann::json;

using Clock = std::chrono::steady_clock;

// Faults seen by the workload threads, reported by the test's own thread.
class Faults {
 public:
  void add(std::string text) {
    std::lock_guard<std::mutex> guard(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// What one workload thread writes while the daemon runs, what it was told, and how it checks the
// state after a restart. Each thread has at most one request in flight, so only that request's
// effect is uncertain after a kill.
class Workload {
 public:
  virtual ~Workload() = default;
  // Writes until `stop` is set or the daemon stops answering; counts acknowledged writes.
  virtual void run(int port, const std::atomic<bool>& stop) = 0;
  // Checks the restarted daemon's state against what was acknowledged, then takes that state as
  // the new starting point.
  virtual void check(int port) = 0;

  std::atomic<int> acknowledged{0};
  Faults* faults = nullptr;
  int round = 0;

 protected:
  // A reply that neither succeeded nor came from a dead daemon is a fault.
  bool answered(const test::RawResponse& r, int expected, const std::string& what) {
    if (r.status == expected) return true;
    if (r.status != 0) faults->add(what + " answered " + std::to_string(r.status) + ": " + r.body);
    return false;
  }
};

inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

class SecretsWorkload : public Workload {
 public:
  explicit SecretsWorkload(fs::path internal) : internal_(std::move(internal)) {}

  void run(int port, const std::atomic<bool>& stop) override {
    for (int i = 0; !stop; ++i) {
      const std::string key = "sk-" + std::to_string(round) + "-" + std::to_string(i);
      pending_ = key;
      auto r = test::call(port, "PUT", "/workspaces/w/secrets", json{{"openai_api_key", key}}.dump(), true);
      if (!answered(r, 200, "PUT secrets")) return;
      acked_ = key;
      pending_.reset();
      ++acknowledged;
    }
  }

  void check(int) override {
    const fs::path file = internal_ / "secrets.json";
    const auto stored = db::parse_secrets(test::slurp(file)).openai_api_key;
    if (acked_ && stored != acked_ && stored != pending_) {
      faults->add("secrets hold " + stored.value_or("no key") + " after " + *acked_ + " was acknowledged");
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) faults->add("secrets.json is not 0600");
    for (const auto& name : names_in(internal_)) {
      if (name != "secrets.json" && name.rfind("lumox.db", 0) != 0) faults->add(".internal holds " + name);
    }
    acked_ = stored;
    pending_.reset();
  }

 private:
  fs::path internal_;
  std::optional<std::string> acked_;
  std::optional<std::string> pending_;
};

class ProjectsWorkload : public Workload {
 public:
  explicit ProjectsWorkload(fs::path projects) : projects_(std::move(projects)) {}

  void run(int port, const std::atomic<bool>& stop) override {
    for (int i = 0; !stop; ++i) {
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      // Create a project, give it instructions long enough that a torn file would show, rename
      // it (its folder moves), and delete the one made before it.
      pending_ = Pending{Pending::create, "", "Crash " + tag};
      auto created = test::call(port, "POST", "/workspaces/w/projects", json{{"name", pending_->value}}.dump(), true);
      if (!answered(created, 200, "create project")) return;
      const json p = json::parse(created.body);
      const std::string id = p["id"];
      known_[id] = Facts{p["name"], p["instructions"], false};
      done();

      std::string text = "# Instructions " + tag + "\n";
      while (text.size() < 64 * 1024) text += "Keep every line of " + tag + " whole.\n";
      pending_ = Pending{Pending::instructions, id, text};
      if (!answered(patch(port, id, json{{"instructions", text}}), 200, "write instructions")) return;
      known_[id].instructions = text;
      done();

      pending_ = Pending{Pending::rename, id, "Renamed " + tag};
      if (!answered(patch(port, id, json{{"name", pending_->value}}), 200, "rename project")) return;
      known_[id].name = pending_->value;
      done();

      if (!previous_.empty()) {
        pending_ = Pending{Pending::remove, previous_, ""};
        if (!answered(test::call(port, "DELETE", "/workspaces/w/projects/" + previous_), 204, "delete project")) return;
        known_[previous_].deleted = true;
        done();
      }
      previous_ = id;
    }
  }

  void check(int port) override {
    auto listed = test::call(port, "GET", "/workspaces/w/projects");
    if (!answered(listed, 200, "list projects")) return;
    std::map<std::string, json> rows;
    std::set<std::string> folders;
    for (const auto& row : json::parse(listed.body)) {
      rows[row["id"]] = row;
      folders.insert(row["slug"].is_null() ? row["id"].get<std::string>() : row["slug"].get<std::string>());
    }
    const auto pending_on = [&](const std::string& id, Pending::Kind kind) {
      return pending_ && pending_->kind == kind && pending_->id == id;
    };
    for (const auto& [id, facts] : known_) {
      const bool present = rows.count(id) != 0;
      if (facts.deleted) {
        if (present) faults->add("deleted project " + id + " came back");
        continue;
      }
      if (!present) {
        if (!pending_on(id, Pending::remove)) faults->add("acknowledged project " + id + " is gone");
        continue;
      }
      const json& row = rows[id];
      if (row["name"] != facts.name && !(pending_on(id, Pending::rename) && row["name"] == pending_->value)) {
        faults->add("project " + id + " is named " + row["name"].dump() + ", not " + facts.name);
      }
      const std::string folder = row["slug"].is_null() ? id : row["slug"].get<std::string>();
      const std::string agents = test::slurp(projects_ / folder / "AGENTS.md");
      if (agents != facts.instructions && !(pending_on(id, Pending::instructions) && agents == pending_->value)) {
        faults->add("AGENTS.md of " + id + " holds " + std::to_string(agents.size()) +
                    " bytes that are neither the acknowledged text nor the one being written");
      }
    }
    for (const auto& [id, row] : rows) {
      const bool unannounced = !known_.count(id);
      if (unannounced && !(pending_ && pending_->kind == Pending::create && row["name"] == pending_->value)) {
        faults->add("project " + id + " was never created");
      }
    }
    for (const auto& name : names_in(projects_)) {
      if (!folders.count(name)) faults->add("projects/" + name + " is named by no project");
      for (const auto& inner : names_in(projects_ / name)) {
        if (inner != "AGENTS.md") faults->add("projects/" + name + " holds " + inner);
      }
    }
    // What the daemon holds now is the starting point of the next round.
    known_.clear();
    for (const auto& [id, row] : rows) {
      const std::string folder = row["slug"].is_null() ? id : row["slug"].get<std::string>();
      known_[id] = Facts{row["name"], test::slurp(projects_ / folder / "AGENTS.md"), false};
    }
    if (!rows.count(previous_)) previous_.clear();
    pending_.reset();
  }

 private:
  struct Facts {
    std::string name;
    std::string instructions;
    bool deleted = false;
  };
  struct Pending {
    enum Kind { create, instructions, rename, remove } kind;
    std::string id;
    std::string value;
  };

  static test::RawResponse patch(int port, const std::string& id, const json& body) {
    return test::call(port, "PATCH", "/workspaces/w/projects/" + id, body.dump(), true);
  }
  void done() {
    pending_.reset();
    ++acknowledged;
  }

  fs::path projects_;
  std::map<std::string, Facts> known_;
  std::optional<Pending> pending_;
  std::string previous_;
};

class ChatWorkload : public Workload {
 public:
  explicit ChatWorkload(test::FakeProviders& fake) : fake_(fake) {}

  void run(int port, const std::atomic<bool>& stop) override {
    // Two replies that finish, then one that stops half way and never ends, so that the kill
    // also meets a reply that is still streaming.
    const std::string first_token =
        R"({"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":"Hel"},"done":false})"
        "\n";
    test::FakeReply hanging = test::ndjson_reply(test::pieces(first_token));
    hanging.hang = true;
    const test::FakeReply finished = test::ndjson_reply(test::pieces(test::ollama_stream({"Hel", "lo"})));
    fake_.script(test::kOllamaChatPath, std::vector<test::FakeReply>{finished, finished, hanging});

    if (chat_.empty()) {
      auto created = test::call(port, "POST", "/workspaces/w/chats", json{{"model", "llama3"}}.dump(), true);
      if (!answered(created, 200, "create chat")) return;
      chat_ = json::parse(created.body)["id"];
    }
    for (int i = 0; !stop; ++i) {
      const std::string content = "m" + std::to_string(round) + "-" + std::to_string(i);
      expected_.push_back({"user", content, false});
      test::RawConnection stream(port);
      stream.send("POST /workspaces/w/chats/" + chat_ +
                  "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(json{{"content", content}}.dump().size()) + "\r\n\r\n" +
                  json{{"content", content}}.dump());
      const std::string head = stream.read_until("\r\n\r\n");
      if (head.rfind("HTTP/1.1 200", 0) != 0) {
        if (!head.empty()) faults->add("stream answered " + head.substr(0, head.find('\r')));
        return;
      }
      // The stream's head comes after the message is stored.
      expected_.back().required = true;
      ++acknowledged;
      expected_.push_back({"assistant", "Hello", false});
      const std::string body = stream.read_until("event: done");
      if (body.find("event: done") == std::string::npos) return;
      // A reader that sees the end of the reply finds it stored.
      expected_.back().required = true;
      ++acknowledged;
    }
  }

  void check(int port) override {
    if (chat_.empty()) return;
    auto read = test::call(port, "GET", "/workspaces/w/chats/" + chat_);
    if (!answered(read, 200, "read chat")) return;
    std::vector<Entry> stored;
    const json chat = json::parse(read.body);
    for (const auto& m : chat["messages"]) stored.push_back({m["role"], m["content"], true});
    // Every acknowledged message is there in order; the others may be there or not.
    std::size_t at = 0;
    for (const auto& want : expected_) {
      if (at < stored.size() && stored[at].role == want.role && stored[at].content == want.content) {
        ++at;
      } else if (want.required) {
        faults->add("chat lost its acknowledged " + want.role + " message " + want.content);
        break;
      }
    }
    if (at != stored.size())
      faults->add("chat holds " + stored[at].role + " " + stored[at].content + " that was never sent");
    expected_ = stored;
  }

 private:
  struct Entry {
    std::string role;
    std::string content;
    bool required;
  };
  test::FakeProviders& fake_;
  std::string chat_;
  std::vector<Entry> expected_;
};

class SkillsWorkload : public Workload {
 public:
  SkillsWorkload(fs::path skills, std::vector<std::pair<std::string, std::string>> sources)
      : skills_(std::move(skills)), sources_(std::move(sources)) {}

  void run(int port, const std::atomic<bool>& stop) override {
    // Each skill in turn is installed when it is not, and removed when it is.
    while (!stop) {
      for (const auto& [source, folder] : sources_) {
        pending_ = folder;
        if (installed_[folder]) {
          if (!answered(test::call(port, "DELETE", "/workspaces/w/skills/skill_" + folder), 204, "remove " + folder))
            return;
        } else if (!answered(test::call(port, "POST", "/workspaces/w/skills", json{{"source", source}}.dump(), true),
                             200, "install " + folder)) {
          return;
        }
        installed_[folder] = !installed_[folder];
        done();
      }
    }
  }

  void check(int port) override {
    auto listed = test::call(port, "GET", "/workspaces/w/skills");
    if (!answered(listed, 200, "list skills")) return;
    std::set<std::string> recorded;
    for (const auto& s : json::parse(listed.body)) recorded.insert(s["id"].get<std::string>().substr(6));
    for (const auto& [folder, installed] : installed_) {
      if (pending_ == folder) continue;
      if (installed && !(recorded.count(folder) && fs::exists(skills_ / folder / "SKILL.md"))) {
        faults->add("installed skill " + folder + " is gone");
      }
      if (!installed && recorded.count(folder)) faults->add("removed skill " + folder + " came back");
    }
    if (names_in(skills_) != recorded) {
      std::string seen;
      for (const auto& n : names_in(skills_)) seen += " " + n;
      faults->add("skills/ holds" + seen + " beside the recorded skills");
    }
    // Every skill installs again once removed, and a second installation meets the real one.
    for (const auto& [source, folder] : sources_) {
      answered(test::call(port, "DELETE", "/workspaces/w/skills/skill_" + folder), 204, "remove " + folder);
      answered(test::call(port, "POST", "/workspaces/w/skills", json{{"source", source}}.dump(), true), 200,
               "install " + folder + " again");
      answered(test::call(port, "POST", "/workspaces/w/skills", json{{"source", source}}.dump(), true), 409,
               "install " + folder + " twice");
      installed_[folder] = true;
    }
    pending_.reset();
  }

 private:
  void done() {
    pending_.reset();
    ++acknowledged;
  }

  fs::path skills_;
  std::vector<std::pair<std::string, std::string>> sources_;
  std::map<std::string, bool> installed_;
  std::optional<std::string> pending_;
};

// The daemon, its home, the sources of its skills and the four workloads.
class KillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef LUMOX_TEST_SEAMS
    GTEST_SKIP() << "needs a build with test seams to reach the fake provider";
#endif
    home_ = root_ / "home";
    workspace_ = home_ / ".lumox" / "workspaces" / "w";
    fs::create_directories(home_);
    fake_ = std::make_unique<test::FakeProviders>();
    workloads_.push_back(std::make_unique<SecretsWorkload>(workspace_ / ".internal"));
    workloads_.push_back(std::make_unique<ProjectsWorkload>(workspace_ / "projects"));
    workloads_.push_back(std::make_unique<ChatWorkload>(*fake_));
    workloads_.push_back(std::make_unique<SkillsWorkload>(
        workspace_ / "skills",
        std::vector<std::pair<std::string, std::string>>{{"file://" + skill_repository().string(), "git@crash-skill"},
                                                         {skill_folder().string(), "crash-copy"}}));
    for (auto& w : workloads_) w->faults = &faults_;
  }

  void TearDown() override {
    daemon_.reset();
    if (fake_) fake_->server().stop();
  }

  // `rounds` kills, each after every workload has had `1 + round % 3` writes acknowledged and a
  // short pause that differs from round to round, so the kills land in different steps.
  void run_rounds(int rounds) {
    start();
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (auto& w : workloads_) {
        w->round = round;
        w->acknowledged = 0;
        threads.emplace_back([&, w = w.get()] {
          try {
            w->run(port_, stop);
          } catch (const std::exception& e) {
            // A daemon that has been killed accepts no connection; anything else is a fault.
            if (!stop) faults_.add(std::string("workload stopped: ") + e.what());
          }
        });
      }
      const int wanted = 1 + round % 3;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      bool ready = false;
      while (!ready && Clock::now() < deadline) {
        ready = true;
        for (auto& w : workloads_) ready = ready && w->acknowledged >= wanted;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::microseconds((round * 1700) % 9000));
      daemon_->stop();
      stop = true;
      for (auto& t : threads) t.join();
      EXPECT_TRUE(ready) << "the workloads did not get going";

      wait_for_helpers();
      check_integrity();
      start();
      // The first request for the workspace opens it, which puts right what the kill left.
      ASSERT_EQ(test::call(port_, "GET", "/workspaces/w/projects").status, 200);
      for (auto& w : workloads_) w->check(port_);
      for (const auto& fault : faults_.take()) ADD_FAILURE() << fault;
      if (HasFailure()) return;
    }
  }

 private:
  void start() {
    port_ = test::free_port();
    daemon_ = test::start_lumoxd({{"HOME", home_.string()},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"LUMOXD_PORT", std::to_string(port_)},
                                  {"LUMOX_TEST_OLLAMA_URL", fake_->base_url()}});
    ASSERT_TRUE(test::wait_until_healthy(*daemon_, port_)) << daemon_->stderr_text();
  }

  // A git clone that the killed daemon started goes on by itself; it is waited for, as a user
  // starting the daemon again a moment later would find it finished.
  void wait_for_helpers() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool running = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        if (test::slurp(entry.path() / "cmdline").find(home_.string()) != std::string::npos) running = true;
      }
      if (!running) return;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "a helper of the killed daemon is still running";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void check_integrity() {
    const fs::path file = workspace_ / ".internal" / "lumox.db";
    if (!fs::exists(file)) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    auto collect = [](void* out, int columns, char** values, char**) {
      for (int i = 0; i < columns; ++i)
        static_cast<std::vector<std::string>*>(out)->push_back(values[i] ? values[i] : "NULL");
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, std::vector<std::string>{"ok"});
    rows.clear();
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA foreign_key_check", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_TRUE(rows.empty());
    sqlite3_close(db);
  }

  fs::path skill_repository() {
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    std::ofstream(work / "SKILL.md") << "---\nname: Crash Skill\n---\n";
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", root_.string()}};
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"git", "-C", work.string(), "init", "-q"},
             {"git", "-C", work.string(), "add", "SKILL.md"},
             {"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
              "-m", "m"},
             {"git", "clone", "-q", "--bare", work.string(), (root_ / "repos" / "git@crash-skill.git").string()}}) {
      EXPECT_EQ(test::run_process(argv, env).status, 0) << argv[1];
    }
    return root_ / "repos" / "git@crash-skill.git";
  }

  // A folder of many files, so that its copy takes long enough to be interrupted.
  fs::path skill_folder() {
    const fs::path src = root_ / "sources" / "crash-copy";
    fs::create_directories(src / "notes");
    std::ofstream(src / "SKILL.md") << "---\nname: Crash Copy\n---\n";
    for (int i = 0; i < 200; ++i) std::ofstream(src / "notes" / (std::to_string(i) + ".md")) << std::string(4096, 'n');
    return src;
  }

  test::TempHome scratch_;
  const fs::path root_ = scratch_.path();
  fs::path home_;
  fs::path workspace_;
  std::unique_ptr<test::FakeProviders> fake_;
  std::unique_ptr<test::Subprocess> daemon_;
  int port_ = 0;
  Faults faults_;
  std::vector<std::unique_ptr<Workload>> workloads_;
};

}  // namespace lumox::crash_test
