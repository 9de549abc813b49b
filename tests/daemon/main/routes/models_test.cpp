/*
 * Checks the model list route, which joins hosted models, offered when their API keys are found,
 * with the tag list from the local server. Tests set keys through the environment or a workspace's
 * stored secrets, and they script the fake's tag reply. They then compare the returned entries as
 * provider:name strings, so both the filtering and the order are pinned.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "chat_route_fixture.hpp"
#include "db/secrets_file.hpp"
#include "support/ports.hpp"

namespace lumox::routes {
namespace {

using test::FakeTag;

class ModelsRoute : public testing::ChatRouteTest {
 protected:
  // The reply's entries as "provider:name".
  std::vector<std::string> names(const std::string& target = "/models") {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& m : nlohmann::json::parse(r.body)) {
      out.push_back(m["provider"].get<std::string>() + ":" + m["name"].get<std::string>());
    }
    return out;
  }
  // Replaces the scripted reply for the tags path, so each later call sees this body.
  void tags(int status, std::string body) {
    auto reply = test::json_reply(status, std::move(body));
    fake->script(test::kOllamaTagsPath, reply);
  }
};

TEST_F(ModelsRoute, JoinsLocalAndHostedModelsInProviderThenNameOrder) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant", 1);
  ::setenv("OPENAI_API_KEY", "sk-oa", 1);
  // Names containing "embed" in lower case are left out while "Embedded" stays, and the second
  // llama3:8b entry is kept rather than merged.
  tags(200, test::ollama_tags({{"qwen:7b", 4100000000ULL, "qwen2"},
                               {"nomic-embed-text", 274302450ULL, "nomic-bert"},
                               {"llama3:8b", 4661224676ULL, "llama"},
                               {"Mistral", 1, "llama"},
                               {"embed-first", 1, "x"},
                               {"last-embed", 1, "x"},
                               {"Embedded", 2, "x"},
                               {"llama3:8b", 7, "dup"}}));
  // Entries are sorted by provider and then by name in byte order, so names starting upper case
  // come before lower-case ones.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"anthropic:claude-haiku-4-5-20251001", "anthropic:claude-opus-4-20250514",
                                      "anthropic:claude-sonnet-4-20250514", "ollama:Embedded", "ollama:Mistral",
                                      "ollama:llama3:8b", "ollama:llama3:8b", "ollama:qwen:7b", "openai:gpt-4o",
                                      "openai:gpt-4o-mini", "openai:o1", "openai:o3-mini"}));

  auto all = nlohmann::ordered_json::parse(call("GET", "/models").body);
  // Hosted entries carry size 0 and a fixed family, and every entry's keys come out as name, size,
  // family, provider.
  EXPECT_EQ(all[0].dump(), R"({"name":"claude-haiku-4-5-20251001","size":0,"family":"claude","provider":"anthropic"})");
  EXPECT_EQ(all[5].dump(), R"({"name":"llama3:8b","size":4661224676,"family":"llama","provider":"ollama"})");
  EXPECT_EQ(all[6]["family"], "dup");  // equal names keep the server's order
  EXPECT_EQ(all[8].dump(), R"({"name":"gpt-4o","size":0,"family":"gpt","provider":"openai"})");

  auto req = fake->requests_to(test::kOllamaTagsPath).at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
}

TEST_F(ModelsRoute, NoKeysAndNoLocalServerGiveAnEmptyArray) {
  // With no keys and nothing listening on the port, the route still answers 200 rather than an
  // error.
  std::string base = "http://127.0.0.1:" + std::to_string(test::free_port());
  ::setenv("LUMOX_TEST_OLLAMA_URL", base.c_str(), 1);
  auto r = call("GET", "/models");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
}

TEST_F(ModelsRoute, OnlyTheBodyOfTheLocalReplyDecides) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> expected;
  };
  // The status is ignored, so a usable list under 500 still counts. One malformed entry, a
  // negative or fractional size, a repeated key or trailing text drops the whole local list.
  // Trailing white space and a positional array form are accepted.
  const std::vector<Case> cases = {
      {"status 500 with a usable list", 500, test::ollama_tags({{"a", 1}}), {"ollama:a"}},
      {"a tag without details",
       200,
       R"({"models":[{"name":"a","size":1,"details":{"family":"f"}},{"name":"b","size":1}]})",
       {}},
      {"details without family", 200, R"({"models":[{"name":"a","size":1,"details":{}}]})", {}},
      {"negative size", 200, R"({"models":[{"name":"a","size":-1,"details":{"family":"f"}}]})", {}},
      {"fractional size", 200, R"({"models":[{"name":"a","size":1.5,"details":{"family":"f"}}]})", {}},
      {"trailing text", 200, test::ollama_tags({{"a", 1}}) + " x", {}},
      {"trailing white space", 200, test::ollama_tags({{"a", 1}}) + " \n", {"ollama:a"}},
      {"array form", 200, R"([[["a",3,["fam"]]]])", {"ollama:a"}},
      {"a repeated key", 200, R"({"models":[],"models":[]})", {}},
      {"not JSON", 200, "404 page not found", {}},
  };
  for (const auto& c : cases) {
    tags(c.status, c.body);
    EXPECT_EQ(names(), c.expected) << c.name;
  }
}

TEST_F(ModelsRoute, TheWorkspaceQueryDecidesWhichStoredKeysCount) {
  // An empty local list leaves only hosted models to count.
  tags(200, test::ollama_tags({}));
  db::Secrets s;
  s.openai_api_key = "sk-stored";
  ASSERT_TRUE(db::write_secrets("acme", s).ok());

  EXPECT_EQ(names("/models"), std::vector<std::string>{});
  EXPECT_EQ(names("/models?workspace="), std::vector<std::string>{});
  // The four entries come from the key stored for this workspace only.
  EXPECT_EQ(names("/models?workspace=acme").size(), 4u);
  EXPECT_EQ(names("/models?workspace=other"), std::vector<std::string>{});

  // Names that are path steps or hold an encoded slash are refused with 400.
  for (const char* bad : {"/models?workspace=..", "/models?workspace=a%2Fb", "/models?workspace=."}) {
    auto r = call("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  // A repeated workspace parameter is refused as well.
  EXPECT_EQ(call("GET", "/models?workspace=a&workspace=b").status, 400);
}

}  // namespace
}  // namespace lumox::routes
