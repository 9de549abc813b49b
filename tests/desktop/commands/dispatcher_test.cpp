/*
 * Tests command dispatch: which names the table holds, which commands answer during the call and
 * which through the task runner, and how argument errors are worded. The fixture's run_task only
 * appends each task to a deque, so a network command is handled but unanswered until run_tasks
 * drains the queue on the test thread. Each call records in a shared Call whether dispatch
 * accepted the name, how many times its callback fired and the last Result; error_of reduces that
 * to a message. SetUp applies a TempHome, and file results are checked against its path.
 */
#include "lib/commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumox::commands;
using nlohmann::json;
using nlohmann::ordered_json;

// One test drops the first two queued tasks unrun, so the argument-free daemon_version and
// detect_tools must stay at the front of this list.
const std::vector<std::string> kTaskNames = {
    "daemon_version", "detect_tools",   "detect_tool",         "list_models",  "list_projects",   "create_project",
    "update_project", "delete_project", "open_project_folder", "list_skills",  "install_skill",   "uninstall_skill",
    "list_chats",     "get_chat",       "create_chat",         "send_message", "update_chat",     "delete_chat",
    "get_secrets",    "set_secret",     "auth_exchange_code",  "auth_refresh", "auth_ensure_org", "auth_update_org"};
// is_task_command reports false for every name here, yet the three auth_ commands are still
// deferred to a task rather than answered during the call.
const std::vector<std::string> kImmediateNames = {
    "auth_store",   "auth_load",     "auth_clear",     "save_session",
    "load_session", "clear_session", "workspace_path", "open_workspace_folder",
    "shell_spawn",  "shell_write",   "shell_resize",   "shell_close"};

// Answers recorded per call, and tasks held back until the test runs them.
class DispatcherTest : public ::testing::Test {
 public:
  // handled is dispatch's return value. answers counts callback calls, so a command that answers
  // twice shows as 2. result keeps the last answer.
  struct Call {
    bool handled = false;
    int answers = 0;
    std::optional<lumox::Result<ordered_json>> result;
  };

 protected:
  void SetUp() override { temp_.apply(); }

  // A queued task can fire the callback after call returns, so the Call is shared with the
  // callback instead of living on this stack frame.
  std::shared_ptr<Call> call(const std::string& name, const json& args) {
    auto c = std::make_shared<Call>();
    c->handled = dispatch_command(services_, name, args, [c](lumox::Result<ordered_json> r) {
      ++c->answers;
      c->result.emplace(std::move(r));
    });
    return c;
  }

  // Moving the front out and popping it before running means a task that queues another task has
  // that task run by this same loop.
  void run_tasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }

  lumox::test::TempHome temp_;
  const fs::path home_ = temp_.path();
  lumox::terminal::ShellRegistry shells_;
  std::deque<std::function<void()>> tasks_;
  // run_task never runs anything itself, so every command dispatched through it stays pending
  // until run_tasks.
  CommandServices services_{shells_, nullptr, [this](std::function<void()> t) { tasks_.push_back(std::move(t)); }};
};

// Gives "(no error)" both for an unanswered call and for a success, so a test expecting a message
// fails in either case.
std::string error_of(const std::shared_ptr<DispatcherTest::Call>& c) {
  if (!c->result || c->result->ok()) return "(no error)";
  return c->result->error().message;
}

// Comparing sorted copies ignores the table's order. Because the expected 36 names are distinct,
// equality also rules out a duplicate.
TEST(DispatcherTable, HoldsThe36NamesOnceAndTheir24NetworkCommandsRunAsTasks) {
  const auto table = command_names();
  std::vector<std::string> names(table.begin(), table.end());
  std::vector<std::string> expected = kTaskNames;
  expected.insert(expected.end(), kImmediateNames.begin(), kImmediateNames.end());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(task_command_count(), 24u);
}

// Case changes, surrounding spaces, a prefix, a plugin-style name and a trailing newline are all
// unhandled: the callback never fires and nothing is queued.
TEST_F(DispatcherTest, MatchesTheNamesExactly) {
  for (const std::string name : {"shell_Spawn", " shell_spawn", "shell_spawn ", "SHELL_CLOSE", "shell", "",
                                 "plugin:opener|open_url", "workspace_path\n"}) {
    auto c = call(name, json::object());
    EXPECT_FALSE(c->handled) << name;
    EXPECT_EQ(c->answers, 0) << name;
  }
  EXPECT_TRUE(tasks_.empty());
}

TEST_F(DispatcherTest, AnswersImmediateCommandsAtOnceAndNetworkCommandsFromTheirTask) {
  // Arguments of the wrong type make every command that takes arguments fail before doing anything.
  const json bad = {{"workspace", 1}, {"id", 1},       {"binary", 1},  {"session", 1},
                    {"json", 1},      {"clientId", 1}, {"endpoint", 1}};
  for (const auto& name : kImmediateNames) {
    if (name.rfind("auth_", 0) == 0) continue;  // keychain commands leave the window's thread, below
    // `bad` gives each argument key an integer, so each immediate command fails its decoding and
    // is answered exactly once during the call.
    auto c = call(name, bad);
    EXPECT_TRUE(c->handled) << name;
    EXPECT_EQ(c->answers, 1) << name;
  }
  EXPECT_TRUE(tasks_.empty());
  // The keychain commands go to a worker too: the Secret Service can take its time.
  for (const std::string name : {"auth_store", "auth_load", "auth_clear"}) {
    auto c = call(name, bad);
    EXPECT_TRUE(c->handled) << name;
    EXPECT_EQ(c->answers, 0) << name;
  }
  // The fixture sets no run_keychain_task, and these three land in tasks_. They are discarded
  // unrun, so they never touch the keychain.
  ASSERT_EQ(tasks_.size(), 3U);
  tasks_.clear();
  std::vector<std::shared_ptr<Call>> pending;
  for (const auto& name : kTaskNames) {
    pending.push_back(call(name, bad));
    EXPECT_TRUE(pending.back()->handled) << name;
    EXPECT_EQ(pending.back()->answers, 0) << name << " must not answer on the delivering thread";
    EXPECT_TRUE(is_task_command(name)) << name;
  }
  EXPECT_EQ(tasks_.size(), kTaskNames.size());
  // Run only those that fail on their arguments: the two without arguments would reach out.
  tasks_.erase(tasks_.begin(), tasks_.begin() + 2);
  run_tasks();
  // Starting at 2 matches the two erased tasks, so pending[i] and kTaskNames[i] name the same
  // command.
  for (std::size_t i = 2; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i]->answers, 1) << kTaskNames[i];
    EXPECT_NE(error_of(pending[i]).find("invalid args `"), std::string::npos) << kTaskNames[i] << error_of(pending[i]);
  }
  for (const auto& name : kImmediateNames) EXPECT_FALSE(is_task_command(name)) << name;
}

// With an empty object, `id` is reported before `args`, so keys are checked in a fixed order and
// the first failure wins. "Workspace" does not satisfy `workspace`, so key matching is
// case-sensitive.
TEST_F(DispatcherTest, NamesTheFirstFailingArgumentAndTheCommand) {
  struct Case {
    std::string name;
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shell_spawn", json::object(),
       "invalid args `id` for command `shell_spawn`: command shell_spawn missing required key id"},
      {"shell_spawn",
       {{"id", "a"}, {"cmd", "sh"}, {"cols", 80}, {"rows", 24}},
       "invalid args `args` for command `shell_spawn`: command shell_spawn missing required key args"},
      {"shell_spawn",
       {{"id", "a"}, {"cmd", "sh"}, {"args", nullptr}, {"cols", 80}, {"rows", 24}},
       "invalid args `args` for command `shell_spawn`: invalid type: null, expected a sequence"},
      {"shell_spawn",
       {{"id", "a"}, {"cmd", "sh"}, {"args", {"a", 1}}, {"cols", 80}, {"rows", 24}},
       "invalid args `args` for command `shell_spawn`: invalid type: integer `1`, expected a string"},
      {"shell_resize",
       {{"id", "a"}, {"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `shell_resize`: invalid value: integer `65536`, expected u16"},
      {"shell_resize",
       {{"id", "a"}, {"cols", "80"}, {"rows", 24}},
       "invalid args `cols` for command `shell_resize`: invalid type: string \"80\", expected u16"},
      {"shell_write",
       {{"id", nullptr}, {"data", "x"}},
       "invalid args `id` for command `shell_write`: invalid type: null, expected a string"},
      {"workspace_path",
       {{"Workspace", "w"}},
       "invalid args `workspace` for command `workspace_path`: command workspace_path missing required key workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.want) << c.name << " " << c.args.dump();
  // A resize that decodes reaches the registry, which knows no such session.
  EXPECT_EQ(error_of(call("shell_resize", {{"id", "a"}, {"cols", 65535}, {"rows", 0}})), "shell not found");
}

// Argument checking for a network command happens inside its task, so even a missing key produces
// no answer until the task runs.
TEST_F(DispatcherTest, ANetworkCommandWithAMissingArgumentFailsOnlyFromItsTask) {
  auto c = call("list_projects", json::object());
  EXPECT_TRUE(c->handled);
  EXPECT_EQ(c->answers, 0);
  run_tasks();
  EXPECT_EQ(error_of(c),
            "invalid args `workspace` for command `list_projects`: command list_projects missing "
            "required key workspace");
}

// Unknown keys before and after the required one, including a null, leave the result identical to
// the plain call.
TEST_F(DispatcherTest, IgnoresKeysACommandDoesNotTake) {
  auto plain = call("workspace_path", {{"workspace", "w"}});
  auto extra = call("workspace_path", {{"zzz", 1}, {"workspace", "w"}, {"aaa", nullptr}});
  ASSERT_TRUE(plain->result && plain->result->ok());
  ASSERT_TRUE(extra->result && extra->result->ok());
  EXPECT_EQ(**plain->result, **extra->result);
  EXPECT_EQ(**plain->result, json((home_ / ".lumox" / "workspaces" / "w").string()));
}

// Two calls without a file both succeed with null. The third call passes a bare string as args and
// still succeeds, so clear_session decodes no arguments. A directory in the file's place returns
// the OS error text.
TEST_F(DispatcherTest, ClearSessionAnswersNullWithoutAFileAndTheErrorForAFolder) {
  for (int i = 0; i < 2; ++i) {
    auto c = call("clear_session", json::object());
    ASSERT_TRUE(c->result && c->result->ok()) << error_of(c);
    EXPECT_EQ(**c->result, json(nullptr));
  }
  fs::create_directories(home_ / ".lumox");
  std::ofstream(home_ / ".lumox" / "session.json") << "{}";
  EXPECT_EQ(**call("clear_session", "raw bytes are never looked at")->result, json(nullptr));
  EXPECT_FALSE(fs::exists(home_ / ".lumox" / "session.json"));

  fs::create_directories(home_ / ".lumox" / "session.json");
  EXPECT_EQ(error_of(call("clear_session", json::object())), "Is a directory (os error 21)");
}

// When run_task throws, dispatch still answers once, with the exception's message behind a fixed
// prefix, instead of leaving the caller waiting.
TEST_F(DispatcherTest, AnswersEvenWhenTheTaskCannotBeStarted) {
  services_.run_task = [](std::function<void()>) { throw std::runtime_error("no threads left"); };
  auto c = call("list_chats", {{"workspace", "w"}});
  EXPECT_EQ(c->answers, 1);
  EXPECT_EQ(error_of(c), "unable to start the command: no threads left");
}

// Once run_keychain_task is set, all three keychain commands are queued there in call order and
// none reach run_task.
TEST_F(DispatcherTest, RunsKeychainCommandsOnTheirOwnQueueInCallOrder) {
  std::vector<std::function<void()>> keychain;
  services_.run_keychain_task = [&](std::function<void()> t) { keychain.push_back(std::move(t)); };
  for (const std::string name : {"auth_clear", "auth_store", "auth_load"}) {
    auto c = call(name, {{"session", 1}});
    EXPECT_TRUE(c->handled);
    EXPECT_EQ(c->answers, 0);
  }
  EXPECT_EQ(keychain.size(), 3U);
  EXPECT_TRUE(tasks_.empty());
}

}  // namespace
