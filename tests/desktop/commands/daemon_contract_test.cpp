// The desktop's daemon commands against the real lumoxd on a free port with a temporary HOME.
// Every result is checked key by key, so a difference between what the daemon writes and what
// the desktop reads fails here.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/commands/daemon_commands.hpp"
#include "lumox/build_info.hpp"
#include "support/command_answer.hpp"
#include "support/daemon_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace lumox::commands {
namespace {

namespace fs = std::filesystem;
using test::answer;
using test::ScopedEnv;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> kProjectKeys =
    sorted({"id", "name", "slug", "description", "instructions", "knowledge", "color", "created_at", "updated_at"});
const std::vector<std::string> kChatKeys = sorted({"id", "title", "created_at", "model", "messages"});
const std::vector<std::string> kSummaryKeys = sorted({"id", "title", "created_at", "model"});
const std::vector<std::string> kSkillKeys =
    sorted({"id", "name", "description", "source", "source_kind", "version", "installed_at"});
const std::vector<std::string> kToolKeys = sorted({"name", "binary", "installed", "version", "icon", "description"});
const std::vector<std::string> kSecretKeys = sorted({"set", "hint", "from_env"});

class DaemonContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's own environment decides nothing here: our HOME, and no provider keys.
    daemon_.emplace(std::map<std::string, std::string>{
        {"HOME", home_.string()}, {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}});
    port_ = daemon_->port();
    base_.emplace("LUMOXD_URL", daemon_->base_url());
  }

  void TearDown() override {
    base_.reset();
    daemon_.reset();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Declared first so that it outlives the daemon that works in it.
  test::TempHome temp_;
  const fs::path home_ = temp_.path();
  int port_ = 0;
  std::optional<test::DaemonProcess> daemon_;
  std::optional<ScopedEnv> base_;
  const std::string ws_ = "ws_contract";
};

TEST_F(DaemonContract, VersionAndToolProbes) {
  const std::string version(build_info::kVersion);
  EXPECT_EQ(answer(daemon_version)->dump(),
            R"({"name":"lumoxd","version":")" + version + R"(","core":")" + version + R"("})");

  auto git = answer(detect_tool, "git");
  ASSERT_TRUE(git) << git.error().message;
  EXPECT_EQ(keys_of(*git), kToolKeys);
  EXPECT_EQ((*git)["name"], "git");
  EXPECT_EQ((*git)["binary"], "git");
  EXPECT_EQ((*git)["installed"], true);
  ASSERT_TRUE((*git)["version"].is_string());
  EXPECT_EQ((*git)["version"].get<std::string>().rfind("git version", 0), 0u);
  EXPECT_EQ((*git)["icon"], "");
  EXPECT_EQ((*git)["description"], "");

  auto tools = answer(detect_tools);
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_TRUE(tools->is_array());
  EXPECT_EQ(tools->size(), 12u);
  for (const auto& t : *tools) EXPECT_EQ(keys_of(t), kToolKeys);
}

TEST_F(DaemonContract, ProjectsCreateListUpdatePathDelete) {
  auto created = answer(create_project, ws_, "  Alpha Project ");
  ASSERT_TRUE(created) << created.error().message;
  const ordered_json p = *created;
  EXPECT_EQ(keys_of(p), kProjectKeys);
  EXPECT_EQ(p["id"].get<std::string>().rfind("proj_", 0), 0u);
  EXPECT_EQ(p["name"], "Alpha Project");
  EXPECT_EQ(p["slug"], "alpha-project");
  // The daemon decides what a new project's instructions hold (its AGENTS.md template text);
  // the desktop passes on a text or null unchanged.
  EXPECT_TRUE(p["instructions"].is_string() || p["instructions"].is_null());
  EXPECT_EQ(p["color"], "#f97316");
  EXPECT_GT(p["created_at"].get<std::int64_t>(), 1'600'000'000);
  const std::string id = p["id"];

  auto listed = answer(list_projects, ws_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], p);

  auto recoloured = answer(update_project, ws_, id, json{{"color", "#123456"}});
  ASSERT_TRUE(recoloured) << recoloured.error().message;
  EXPECT_EQ((*recoloured)["color"], "#123456");
  EXPECT_EQ((*recoloured)["name"], "Alpha Project");
  auto instructed = answer(update_project, ws_, id, json{{"instructions", "Use tabs."}, {"unknown", 1}});
  ASSERT_TRUE(instructed) << instructed.error().message;
  EXPECT_EQ((*instructed)["instructions"], "Use tabs.");
  EXPECT_EQ((*instructed)["color"], "#123456");
  EXPECT_EQ(keys_of(*instructed), kProjectKeys);

  // The path route is reached through open_project_folder with a stub opener that records it.
  fs::create_directories(home_ / "bin");
  const fs::path trace = home_ / "opened.txt";
  std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << trace.string() << ".tmp'; mv '"
                                            << trace.string() << ".tmp' '" << trace.string() << "'\n";
  fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", (home_ / "bin").string() + ":/usr/bin:/bin");
    auto opened = answer(open_project_folder, ws_, id, system_folder_opener());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->is_null());
  }
  for (int i = 0; i < 1000 && !fs::exists(trace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(trace);
  const std::string folder((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_EQ(folder.rfind((home_ / ".lumox" / "workspaces" / ws_).string(), 0), 0u) << folder;

  auto missing = answer(open_project_folder, ws_, "proj_missing", system_folder_opener());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP status client error (404 Not Found) for url (" +
                                         url("/workspaces/ws_contract/projects/proj_missing/path") + ")");

  EXPECT_TRUE(answer(delete_project, ws_, id)->is_null());
  EXPECT_TRUE(answer(delete_project, ws_, id)->is_null());
  EXPECT_EQ(*answer(list_projects, ws_), json::array());

  auto unnamed = answer(create_project, ws_, "   ");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message,
            "HTTP status client error (400 Bad Request) for url (" + url("/workspaces/ws_contract/projects") + ")");
}

TEST_F(DaemonContract, ChatsCreateGetUpdateListDelete) {
  EXPECT_EQ(*answer(list_chats, ws_), json::array());
  auto created = answer(create_chat, ws_, "llama3:8b");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(keys_of(*created), kChatKeys);
  const std::string id = (*created)["id"];
  EXPECT_EQ(id.rfind("c_", 0), 0u);
  EXPECT_EQ((*created)["title"], "New Chat");
  EXPECT_EQ((*created)["model"], "llama3:8b");
  EXPECT_EQ((*created)["messages"], json::array());
  EXPECT_GT((*created)["created_at"].get<std::uint64_t>(), 1'600'000'000u);

  auto got = answer(get_chat, ws_, id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, *created);

  auto renamed = answer(update_chat, ws_, id, std::nullopt, std::string("Renamed"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ((*renamed)["title"], "Renamed");
  EXPECT_EQ((*renamed)["model"], "llama3:8b");
  auto remodelled = answer(update_chat, ws_, id, std::string("m2"), std::nullopt);
  ASSERT_TRUE(remodelled) << remodelled.error().message;
  EXPECT_EQ((*remodelled)["title"], "Renamed");
  EXPECT_EQ((*remodelled)["model"], "m2");
  auto untouched = answer(update_chat, ws_, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(untouched) << untouched.error().message;
  EXPECT_EQ((*untouched)["title"], "Renamed");
  auto emptied = answer(update_chat, ws_, id, std::nullopt, std::string());
  ASSERT_TRUE(emptied) << emptied.error().message;
  EXPECT_EQ((*emptied)["title"], "");

  auto listed = answer(list_chats, ws_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(keys_of((*listed)[0]), kSummaryKeys);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["title"], "");
  EXPECT_EQ((*listed)[0]["model"], "m2");
  EXPECT_EQ((*listed)[0]["created_at"], (*created)["created_at"]);

  EXPECT_TRUE(answer(delete_chat, ws_, id)->is_null());
  EXPECT_TRUE(answer(delete_chat, ws_, id)->is_null());
  auto gone = answer(get_chat, ws_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "HTTP status client error (404 Not Found) for url (" + url("/workspaces/ws_contract/chats/" + id) + ")");
  EXPECT_EQ(*answer(list_chats, ws_), json::array());
}

TEST_F(DaemonContract, SecretsSetAndGetWithHints) {
  auto initial = answer(get_secrets, ws_);
  ASSERT_TRUE(initial) << initial.error().message;
  EXPECT_EQ(keys_of(*initial), sorted({"anthropic", "openai", "gemini"}));
  for (const char* provider : {"anthropic", "openai", "gemini"}) {
    EXPECT_EQ(keys_of((*initial)[provider]), kSecretKeys);
    EXPECT_EQ((*initial)[provider], ordered_json::parse(R"({"set":false,"hint":null,"from_env":false})")) << provider;
  }

  const std::string key = "sk-ant-api03-abcdefghijklmnop";
  auto after = answer(set_secret, ws_, "anthropic", "  " + key + "  ");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)["anthropic"]["set"], true);
  EXPECT_EQ((*after)["anthropic"]["from_env"], false);
  ASSERT_TRUE((*after)["anthropic"]["hint"].is_string());
  const std::string hint = (*after)["anthropic"]["hint"];
  EXPECT_FALSE(hint.empty());
  EXPECT_EQ(hint.find(key), std::string::npos) << "a hint never carries the key";
  EXPECT_EQ((*after)["openai"]["set"], false);

  auto both = answer(set_secret, ws_, "openai", "sk-proj-zyxwvutsrq");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ((*both)["anthropic"]["hint"], hint);
  EXPECT_EQ((*both)["openai"]["set"], true);
  EXPECT_EQ(*answer(get_secrets, ws_), *both);

  auto removed = answer(set_secret, ws_, "anthropic", "");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ((*removed)["anthropic"], ordered_json::parse(R"({"set":false,"hint":null,"from_env":false})"));
  EXPECT_EQ((*removed)["openai"]["set"], true);
}

TEST_F(DaemonContract, SkillFromALocalFolderInstalledTwiceAndUninstalled) {
  const fs::path source = home_ / "sources" / "my-skill";
  fs::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: My Skill\ndescription: Does things\n---\nBody\n";

  EXPECT_EQ(*answer(list_skills, ws_), json::array());
  auto installed = answer(install_skill, ws_, source.string());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(keys_of(*installed), kSkillKeys);
  EXPECT_EQ((*installed)["id"], "skill_my-skill");
  EXPECT_EQ((*installed)["source"], source.string());
  EXPECT_EQ((*installed)["source_kind"], "path");
  EXPECT_TRUE((*installed)["name"].is_string());
  EXPECT_GT((*installed)["installed_at"].get<std::int64_t>(), 1'600'000'000);

  auto listed = answer(list_skills, ws_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *installed);

  auto again = answer(install_skill, ws_, source.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "HTTP status client error (409 Conflict) for url (" + url("/workspaces/ws_contract/skills") + ")");

  auto missing = answer(install_skill, ws_, (home_ / "sources" / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "HTTP status client error (404 Not Found) for url (" + url("/workspaces/ws_contract/skills") + ")");

  EXPECT_TRUE(answer(uninstall_skill, ws_, "skill_my-skill")->is_null());
  EXPECT_TRUE(answer(uninstall_skill, ws_, "skill_my-skill")->is_null());
  EXPECT_EQ(*answer(list_skills, ws_), json::array());
}

TEST_F(DaemonContract, AWorkspaceIdWithASlashReachesTheDaemonAsOneSegmentAndIsRefused) {
  auto r = answer(list_projects, "a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "HTTP status client error (400 Bad Request) for url (" + url("/workspaces/a%2Fb/projects") + ")");
}

}  // namespace
}  // namespace lumox::commands
