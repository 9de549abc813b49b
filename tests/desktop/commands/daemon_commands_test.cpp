/*
 * Checks the daemon commands against FakeDaemon, a FakeHttpServer that answers each route with a
 * fixed JSON record and keeps every request it receives. FakeDaemon sets LUMOXD_URL to its
 * server's address, so each test builds one before calling a command; server.requests() and
 * request_count() then show exactly what the command sent. The table test checks the method,
 * encoded target and body for each command. Other tests check the reshaped records, the provider
 * check that runs before any request, and open_project_folder. That command fetches a folder from
 * the daemon and hands it either to a PATH stub opener or to a RecordingOpener.
 */
#include "lib/commands/daemon_commands.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/command_answer.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace lumox::commands {
namespace {

namespace fs = std::filesystem;
using test::answer;
using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using test::ScopedEnv;

// The third provider entry has no hint key at all, unlike the second's explicit null; the
// canonical-record test expects both to come back as null.
const char* kSecrets =
    R"({"anthropic":{"set":true,"hint":"…abcd","from_env":false},"openai":{"set":false,"hint":null,"from_env":false},"gemini":{"set":false,"from_env":false}})";
// Lacks description, instructions and knowledge; list_projects must return them as null, placed
// between slug and color.
const char* kProject = R"({"id":"proj_1_a","name":"P","slug":"p","color":"#f97316","created_at":1,"updated_at":2})";
const char* kSkill =
    R"({"id":"skill_s","name":"s","description":null,"source":"/x","source_kind":"path","version":null,"installed_at":3})";
// Full chat with an empty messages array, answered for creation, fetch, message sends and updates.
const char* kChat =
    R"({"id":"c_1_a","project_id":null,"title":"New Chat","model":"m","created_at":1,"updated_at":1,"messages":[]})";
// Same as kChat without messages; list_chats answers with it, and the command's result keeps only
// id, title, created_at and model.
const char* kSummary =
    R"({"id":"c_1_a","project_id":null,"title":"New Chat","model":"m","created_at":1,"updated_at":1})";
// Answered alone for a single tool lookup and inside a one-element array for the tool list.
const char* kTool =
    R"({"name":"claude","binary":"claude","installed":false,"version":null,"icon":"","description":""})";
const char* kModel = R"({"name":"m","size":0,"family":"f","provider":"anthropic"})";

// Wraps a body in a single-chunk JSON reply with Length framing; every FakeDaemon route goes
// through it, including the 404s and the empty 204 for DELETE.
FakeReply length_json_reply(int status, std::string body) {
  FakeReply r = FakeReply::with_body(status, "application/json", {std::move(body)});
  r.framing = FakeReply::Framing::Length;
  return r;
}

// The size check comes first so the compare offset can't wrap: for s "/x" and suffix "/skills" it
// returns false without comparing.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Stands in for the daemon: answers every route with a record of the right kind.
class FakeDaemon {
 public:
  // Read on each /path request, so a test may change it after construction and the next
  // open_project_folder call sees the new value.
  std::string folder = "/";
  // Unqualified answer here resolves to the private member, which hides test::answer inside the
  // class.
  FakeHttpServer server{[this](const RecordedRequest& req) { return answer(req); }};
  // Declared after server so server.base_url() is ready when this runs; it sets LUMOXD_URL to that
  // address, which is how the commands find the server.
  ScopedEnv base{"LUMOXD_URL", server.base_url()};

 private:
  // The first rule that matches wins, so order matters. DELETE wins on any path. The
  // /projects/missing/ and /path checks must come before the generic /projects/ rule, or the
  // folder lookup would get a project record and the unknown project would succeed. For example
  // "/workspaces/w/projects/p/path" gets the folder, and "/workspaces/w/chats/c/messages" falls
  // through to the /chats/ rule. Any unmatched path gets 404.
  FakeReply answer(const RecordedRequest& req) {
    // Drops the query, so "/models?workspace=a" routes as "/models".
    const std::string path = req.target.substr(0, req.target.find('?'));
    // 204 with an empty body for every DELETE, which the delete commands turn into a null result.
    if (req.method == "DELETE") return length_json_reply(204, "");
    if (path == "/version") return length_json_reply(200, R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
    if (ends_with(path, "/secrets")) return length_json_reply(200, kSecrets);
    if (path == "/models") return length_json_reply(200, std::string("[") + kModel + "]");
    if (path == "/tools") return length_json_reply(200, std::string("[") + kTool + "]");
    // Prefix match catches single-tool lookups such as "/tools/git" after the exact list route.
    if (path.rfind("/tools/", 0) == 0) return length_json_reply(200, kTool);
    if (path.find("/projects/missing/") != std::string::npos) return length_json_reply(404, "");
    if (ends_with(path, "/path")) return length_json_reply(200, json{{"path", folder}}.dump());
    // Collection routes answer GET with a one-element array and any other method (creation) with
    // the single record.
    if (ends_with(path, "/projects"))
      return length_json_reply(200, req.method == "GET" ? std::string("[") + kProject + "]" : kProject);
    if (path.find("/projects/") != std::string::npos) return length_json_reply(200, kProject);
    if (ends_with(path, "/skills"))
      return length_json_reply(200, req.method == "GET" ? std::string("[") + kSkill + "]" : kSkill);
    if (ends_with(path, "/chats"))
      return length_json_reply(200, req.method == "GET" ? std::string("[") + kSummary + "]" : kChat);
    if (path.find("/chats/") != std::string::npos) return length_json_reply(200, kChat);
    return length_json_reply(404, "");
  }
};

// Each case must add exactly one request, checked against the count taken just before it.
// Arguments keep their blanks, while ids and workspaces are percent-encoded ("w 1" becomes
// "w%201", "p/1" becomes "p%2F1"). An absent list_models workspace drops the query while an empty
// one keeps "?workspace=". update_chat sends absent fields as null rather than leaving them out.
TEST(DaemonCommands, EachCommandSendsItsRouteAndBody) {
  FakeDaemon daemon;
  struct Case {
    const char* name;
    std::function<Result<ordered_json>()> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body at all
  };
  const Case cases[] = {
      {"daemon_version", [] { return answer(daemon_version); }, "GET", "/version", nullptr},
      {"get_secrets", [] { return answer(get_secrets, "w 1"); }, "GET", "/workspaces/w%201/secrets", nullptr},
      {"set_secret", [] { return answer(set_secret, "w", "openai", " sk-x "); }, "PUT", "/workspaces/w/secrets",
       R"({"openai_api_key":" sk-x "})"},
      {"set_secret empty key", [] { return answer(set_secret, "w", "gemini", ""); }, "PUT", "/workspaces/w/secrets",
       R"({"gemini_api_key":""})"},
      {"list_models without workspace", [] { return answer(list_models, std::nullopt); }, "GET", "/models", nullptr},
      {"list_models with empty workspace", [] { return answer(list_models, std::string()); }, "GET",
       "/models?workspace=", nullptr},
      {"list_models with & # and a blank", [] { return answer(list_models, std::string("a &b#c")); }, "GET",
       "/models?workspace=a%20%26b%23c", nullptr},
      {"detect_tool", [] { return answer(detect_tool, "claude"); }, "GET", "/tools/claude", nullptr},
      {"detect_tools", [] { return answer(detect_tools); }, "GET", "/tools", nullptr},
      {"list_projects", [] { return answer(list_projects, "w"); }, "GET", "/workspaces/w/projects", nullptr},
      {"create_project", [] { return answer(create_project, "w", "  My Project "); }, "POST", "/workspaces/w/projects",
       R"({"name":"  My Project "})"},
      {"update_project",
       [] {
         // Given instructions before color, yet the expected body starts with color: a plain json
         // object keeps its keys sorted.
         return answer(update_project, "w", "p/1", json{{"instructions", ""}, {"color", "#fff"}});
       },
       "PATCH", "/workspaces/w/projects/p%2F1", R"({"color":"#fff","instructions":""})"},
      {"update_project null patch", [] { return answer(update_project, "w", "p", json(nullptr)); }, "PATCH",
       "/workspaces/w/projects/p", "null"},
      {"delete_project", [] { return answer(delete_project, "w", "p"); }, "DELETE", "/workspaces/w/projects/p",
       nullptr},
      {"list_skills", [] { return answer(list_skills, "w"); }, "GET", "/workspaces/w/skills", nullptr},
      {"install_skill", [] { return answer(install_skill, "w", " https://x/y.git "); }, "POST", "/workspaces/w/skills",
       R"({"source":" https://x/y.git "})"},
      {"uninstall_skill", [] { return answer(uninstall_skill, "w", "skill_a#b?c"); }, "DELETE",
       "/workspaces/w/skills/skill_a%23b%3Fc", nullptr},
      {"list_chats", [] { return answer(list_chats, "w"); }, "GET", "/workspaces/w/chats", nullptr},
      {"get_chat", [] { return answer(get_chat, "w", "c"); }, "GET", "/workspaces/w/chats/c", nullptr},
      {"create_chat", [] { return answer(create_chat, "w", ""); }, "POST", "/workspaces/w/chats", R"({"model":""})"},
      {"send_message", [] { return answer(send_message, "w", "c", "  hi\n"); }, "POST",
       "/workspaces/w/chats/c/messages", R"({"content":"  hi\n"})"},
      {"update_chat both", [] { return answer(update_chat, "w", "c", std::string("m2"), std::string("")); }, "PATCH",
       "/workspaces/w/chats/c", R"({"model":"m2","title":""})"},
      {"update_chat neither", [] { return answer(update_chat, "w", "c", std::nullopt, std::nullopt); }, "PATCH",
       "/workspaces/w/chats/c", R"({"model":null,"title":null})"},
      {"update_chat title only", [] { return answer(update_chat, "w", "c", std::nullopt, std::string("T")); }, "PATCH",
       "/workspaces/w/chats/c", R"({"model":null,"title":"T"})"},
      {"delete_chat", [] { return answer(delete_chat, "w", "c"); }, "DELETE", "/workspaces/w/chats/c", nullptr},
  };
  for (const auto& c : cases) {
    const auto before = daemon.server.request_count();
    auto r = c.call();
    // The text after << is only built when the assertion fails, so error() is never read on
    // success.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    auto reqs = daemon.server.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.target, c.target) << c.name;
    // A body must come with the JSON content type; a bodyless request must carry no content-length
    // header at all, not even zero.
    if (c.body) {
      EXPECT_EQ(req.body, c.body) << c.name;
      EXPECT_EQ(req.header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_FALSE(req.has_header("content-length")) << c.name;
    }
  }
}

TEST(DaemonCommands, ResultsAreTheCanonicalRecords) {
  // Compared as ordered values: the keys must stand in each record's declared order.
  FakeDaemon daemon;
  // The summary loses project_id and updated_at, and the project gains description, instructions
  // and knowledge as null, all in the record's declared order rather than the reply's.
  EXPECT_EQ(*answer(list_chats, "w"),
            ordered_json::parse(R"([{"id":"c_1_a","title":"New Chat","created_at":1,"model":"m"}])"));
  EXPECT_EQ(*answer(get_chat, "w", "c"),
            ordered_json::parse(R"({"id":"c_1_a","title":"New Chat","created_at":1,"model":"m","messages":[]})"));
  EXPECT_EQ(*answer(list_projects, "w"),
            ordered_json::parse(R"([{"id":"proj_1_a","name":"P","slug":"p","description":null,
      "instructions":null,"knowledge":null,"color":"#f97316","created_at":1,"updated_at":2}])"));
  // The third provider's missing hint comes back as null next to set and from_env.
  EXPECT_EQ(*answer(get_secrets, "w"), ordered_json::parse(R"({"anthropic":{"set":true,"hint":"…abcd","from_env":false},
      "openai":{"set":false,"hint":null,"from_env":false},"gemini":{"set":false,"hint":null,"from_env":false}})"));
  // The empty 204 reply of the DELETE route yields a null result.
  EXPECT_TRUE(answer(delete_chat, "w", "c")->is_null());
}

// Providers are matched exactly: a capital letter, a trailing blank or an empty name is refused,
// and the message echoes the name untouched.
TEST(DaemonCommands, UnknownProviderIsRefusedExactlyAsGivenBeforeAnythingIsSent) {
  FakeDaemon daemon;
  for (const char* provider : {"Anthropic", "", "openai ", "GEMINI"}) {
    auto r = answer(set_secret, "w", provider, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("unknown provider: ") + provider);
  }
  // The provider is checked before the workspace, so even an unusable workspace gives this text.
  EXPECT_EQ(answer(set_secret, "..", "x", "k").error().message, "unknown provider: x");
  // Counts requests over all five calls: none of the refusals reached the daemon.
  EXPECT_EQ(daemon.server.request_count(), 0u);
}

// Puts a shell stub named xdg-open in root/bin and a folder whose name contains a blank; only
// tests that put root/bin first on PATH reach the stub.
class OpenProjectFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "Project Folder");
    record = root / "argv.txt";
    const auto stub = root / "bin" / "xdg-open";
    // The stub writes each argument on its own line to a .tmp file and renames it onto record, so
    // the record appears only once complete and wait_for_record never reads half of it.
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                        << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    // owner_all gives the stub the execute bit it needs to be run through PATH.
    fs::permissions(stub, fs::perms::owner_all);
    // FakeDaemon returns this existing absolute folder, so the opener's checks on the folder pass.
    daemon.folder = (root / "Project Folder").string();
  }
  // The command does not wait for the opener, so the test waits for its trace to appear.
  std::string wait_for_record() {
    // At most 1000 waits of 10 ms, about 10 s; if the record never appears the read gives an empty
    // string and the comparison fails instead of hanging.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempHome scratch;
  // Declared after scratch, so scratch exists when its path is taken; member order sets
  // construction order.
  const fs::path root = scratch.path();
  fs::path record;
  FakeDaemon daemon;
};

TEST_F(OpenProjectFolder, StartsTheOpenerOnTheReturnedFolderAsOneArgument) {
  // The stub is found first; /usr/bin and /bin stay so commands the stub calls can still be found.
  ScopedEnv path("PATH", (root / "bin").string() + ":/usr/bin:/bin");
  auto r = answer(open_project_folder, "w", "p", system_folder_opener());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_null());
  // A single line equal to the folder: the path with its blank reached the opener as one argument.
  EXPECT_EQ(wait_for_record(), daemon.folder + "\n");
  EXPECT_EQ(daemon.server.requests().at(0).target, "/workspaces/w/projects/p/path");
}

TEST_F(OpenProjectFolder, AnOpenerMissingFromThePathGivesTheSystemsErrorText) {
  // PATH names only a missing directory, so no opener can be found and the launch fails with the
  // system's missing-file error.
  ScopedEnv path("PATH", (root / "nothing-here").string());
  auto r = answer(open_project_folder, "w", "p", system_folder_opener());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_F(OpenProjectFolder, OnlyAnExistingAbsoluteFolderIsHandedToTheOpener) {
  ScopedEnv path("PATH", (root / "bin").string() + ":/usr/bin:/bin");
  // Refused folders: a relative path, one that looks like an option, an absolute path that doesn't
  // exist, and an existing file that isn't a directory; each refusal must name the folder.
  for (std::string folder : {std::string("relative/dir"), std::string("--help"), (root / "missing").string(),
                             (root / "bin" / "xdg-open").string()}) {
    daemon.folder = folder;
    auto r = answer(open_project_folder, "w", "p", system_folder_opener());
    ASSERT_FALSE(r) << folder;
    EXPECT_NE(r.error().message.find(folder), std::string::npos);
  }
  // No record file means the stub never ran for any of them.
  EXPECT_FALSE(fs::exists(record));
}

// Stands in for the file manager: records what it was asked to open and answers as told.
class RecordingOpener final : public FolderOpener {
 public:
  // Records every path before answering, so a refused open is still seen; an empty refusal means
  // success, and any other text becomes the error message.
  Result<void> open_folder(const std::string& path) override {
    opened.push_back(path);
    if (refusal.empty()) return {};
    return Error(refusal);
  }
  std::vector<std::string> opened;
  std::string refusal;
};

TEST_F(OpenProjectFolder, HandsTheDaemonsFolderToTheGivenOpenerAndAnswersItsResult) {
  // Three cases: the opener succeeds, the opener refuses, or the daemon doesn't know the project,
  // because the "missing" id hits FakeDaemon's 404 route.
  struct Case {
    std::string refusal;  // what the opener answers; empty: it opens
    bool daemon_knows_project;
  } cases[] = {{"", true}, {"the file manager is gone", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal + (c.daemon_knows_project ? "" : " (unknown project)"));
    RecordingOpener opener;
    opener.refusal = c.refusal;
    auto r = answer(open_project_folder, "w", c.daemon_knows_project ? "p" : "missing", opener);
    if (!c.daemon_knows_project) {
      // The daemon's refusal comes back, and nothing is opened.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find("404"), std::string::npos) << r.error().message;
      EXPECT_TRUE(opener.opened.empty());
      continue;
    }
    // Exactly one open, with the folder from the daemon's /path reply.
    EXPECT_EQ(opener.opened, std::vector<std::string>{daemon.folder});
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
  // The fixture's stub left no record, so only the given opener was used.
  EXPECT_FALSE(fs::exists(record)) << "the system's opener ran";
}

}  // namespace
}  // namespace lumox::commands
