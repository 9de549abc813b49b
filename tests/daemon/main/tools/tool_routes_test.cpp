// The tool routes through the real router, with fake tools on a temporary PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "daemon/main/tools/fake_path.hpp"
#include "main/http/router.hpp"
#include "main/routes/route_table.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::http::Reply;
using lumox::http::Request;

class ToolRoutesTest : public ::testing::Test {
 protected:
  // A fake program that records each run in "<name>.ran" before running the script.
  void tool(const std::string& name, const std::string& script) {
    // $0 is the script's own path, so each run appends a line to a marker file next to the script
    // in the fake PATH folder.
    path_.write_tool(name, "echo >> \"$0.ran\"\n" + script);
  }
  bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".ran")); }
  // Requests go straight to the router, with no socket. The Request fields after the path are left
  // empty.
  Reply get(const std::string& path) { return router_.handle(Request{"GET", path, std::nullopt, {}, {}}); }

  lumox::test::FakePath path_;
  const fs::path dir_ = path_.dir();
  // The router is built from a default AppState and the full route table, so the tests exercise
  // the real routing.
  lumox::http::Router router_{lumox::AppState{}, lumox::routes::route_table()};
};

TEST_F(ToolRoutesTest, ListsTheTwelveCatalogueToolsInOrderWithTheirProbes) {
  tool("claude", R"(printf '  claude 1.2.3  \r\nsecond\n')");
  // gh prints only to stderr, so it counts as installed but has no version, as checked at index
  // 11.
  tool("gh", "echo 'gh version 2.0 (2024)' >&2");
  Reply r = get("/tools");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  auto tools = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(tools.size(), 12u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Ollama", "LM Studio", "Claude Code", "Codex", "Cursor", "Windsurf",
                                             "Cline", "Goose", "Aider", "Trae", "Gemini", "GitHub Copilot"}));
  // dump on ordered_json keeps the key order the route produced. This comparison therefore also
  // fixes the field order of each entry.
  EXPECT_EQ(tools[2].dump(), R"({"name":"Claude Code","binary":"claude","installed":true,"version":"claude 1.2.3",)"
                             R"("icon":"/icons/claude-color.svg","description":"Anthropic CLI agent"})");
  EXPECT_EQ(tools[0].dump(), R"({"name":"Ollama","binary":"ollama","installed":false,"version":null,)"
                             R"("icon":"/icons/ollama.svg","description":"Local model runtime"})");
  EXPECT_EQ(tools[11]["installed"], true);
  EXPECT_TRUE(tools[11]["version"].is_null());
}

TEST_F(ToolRoutesTest, ProbesOneNamedProgramWithEmptyIconAndDescription) {
  tool("ollama", "echo 'ollama version is 0.5.1'");
  // A name outside the catalogue is probed as well. Its name equals its binary, and its icon and
  // description are empty.
  Reply r = get("/tools/ollama");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"name":"ollama","binary":"ollama","installed":true,"version":"ollama version is 0.5.1","icon":"","description":""})");
  EXPECT_EQ(get("/tools/missing").body,
            R"({"name":"missing","binary":"missing","installed":false,"version":null,"icon":"","description":""})");
}

TEST_F(ToolRoutesTest, RefusesNamesThatAreNotPlainProgramNamesAndRunsNothing) {
  tool("-rf", "echo 1");
  fs::create_directories(dir_ / "a");
  // The fake a/b lives in a subfolder, so a lookup by path could find it. Both the upper- and
  // lower-case percent encodings of '/' must be refused.
  tool("a/b", "echo 1");
  for (const char* path : {"/tools/-rf", "/tools/a%2Fb", "/tools/a%2fb"}) {
    SCOPED_TRACE(path);
    Reply r = get(path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Neither marker exists, so refused names are never handed to a probe.
  EXPECT_FALSE(ran("-rf"));
  EXPECT_FALSE(ran("a/b"));
}

TEST_F(ToolRoutesTest, AToolThatNeverEndsIsInstalledWithoutAVersion) {
  // The probe's limit, shortened; `which` still finishes well within it.
  const lumox::test::ScopedEnv limit("LUMOX_TEST_PROBE_LIMIT_MS", "500");
  // The script prints a version line and then blocks. When the shortened limit ends the probe, the
  // reply still has a null version even though v1 was printed.
  tool("hang", "printf 'v1\\n'; exec /bin/sleep 100000");
  Reply r = get("/tools/hang");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"hang","binary":"hang","installed":true,"version":null,"icon":"","description":""})");
}

}  // namespace
