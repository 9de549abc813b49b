#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/paths.hpp"
#include "db/secrets_file.hpp"
#include "main/keys/keys.hpp"
#include "route_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace lumox::routes {
namespace {

namespace fs = std::filesystem;
using lumox::test::slurp;

// Clears the provider variables for one test and gives them back their values after it.
class ProviderEnv {
 public:
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  test::ScopedEnv anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
  test::ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  test::ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
};

constexpr const char* kNothingSet = R"({"anthropic":{"set":false,"hint":null,"from_env":false},)"
                                    R"("openai":{"set":false,"hint":null,"from_env":false},)"
                                    R"("gemini":{"set":false,"hint":null,"from_env":false}})";

class SecretsRoutes : public testing::RouteTest {
 protected:
  nlohmann::json openai_status(const http::Reply& r) { return nlohmann::json::parse(r.body).at("openai"); }
  ProviderEnv env;
};

TEST_F(SecretsRoutes, GetOnAFreshWorkspaceReportsNothingAndCreatesNothing) {
  auto r = call("GET", "/workspaces/w/secrets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, kNothingSet);
  EXPECT_FALSE(fs::exists(home() / ".lumox"));
}

TEST_F(SecretsRoutes, PutStoresTheTrimmedKeyPrivatelyAndAnswersItsHint) {
  auto r = call("PUT", "/workspaces/w/secrets", R"({"openai_api_key":"  sk-test-1234\n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(openai_status(r), nlohmann::json::parse(R"({"set":true,"hint":"…1234","from_env":false})"));
  EXPECT_EQ(nlohmann::json::parse(r.body).at("anthropic").at("set"), false);

  const fs::path file = db::secrets_path("w");
  EXPECT_EQ(slurp(file),
            "{\n  \"anthropic_api_key\": null,\n  \"openai_api_key\": \"sk-test-1234\",\n"
            "  \"gemini_api_key\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(file.parent_path())) inside.push_back(e.path().filename().string());
  EXPECT_EQ(inside, std::vector<std::string>{"secrets.json"});  // the database was never opened
  EXPECT_EQ(state.cache->size(), 0u);

  // Setting another key keeps this one; blanks and null remove.
  r = call("PUT", "/workspaces/w/secrets", R"({"gemini_api_key":"g-5678"})");
  EXPECT_EQ(openai_status(r).at("set"), true);
  EXPECT_EQ(nlohmann::json::parse(r.body).at("gemini").at("hint"), "…5678");
  r = call("PUT", "/workspaces/w/secrets", R"({"openai_api_key":"   "})");
  EXPECT_EQ(openai_status(r).at("set"), false);
  r = call("PUT", "/workspaces/w/secrets", R"({"gemini_api_key":null})");
  EXPECT_EQ(r.body, kNothingSet);
  EXPECT_EQ(db::load_secrets("w"), db::Secrets{});
}

TEST_F(SecretsRoutes, PutWithNoKeyRewritesADamagedFile) {
  fs::create_directories(db::secrets_path("w").parent_path());
  std::ofstream(db::secrets_path("w")) << "{broken";
  auto r = call("PUT", "/workspaces/w/secrets", "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNothingSet);
  EXPECT_EQ(slurp(db::secrets_path("w")),
            "{\n  \"anthropic_api_key\": null,\n  \"openai_api_key\": null,\n  \"gemini_api_key\": null\n}");
}

TEST_F(SecretsRoutes, EnvironmentKeysCountWhenNoUsableKeyIsStoredAndAStoredKeyWins) {
  env.set("OPENAI_API_KEY", "sk-env-abcd");
  auto r = call("GET", "/workspaces/w/secrets");
  EXPECT_EQ(openai_status(r), nlohmann::json::parse(R"({"set":true,"hint":"…abcd","from_env":true})"));

  r = call("PUT", "/workspaces/w/secrets", R"({"openai_api_key":"sk-file-wxyz"})");
  EXPECT_EQ(openai_status(r), nlohmann::json::parse(R"({"set":true,"hint":"…wxyz","from_env":false})"));
  EXPECT_EQ(keys::resolve_api_key("w", "openai"), "sk-file-wxyz");

  r = call("PUT", "/workspaces/w/secrets", R"({"openai_api_key":null})");
  EXPECT_EQ(openai_status(r).at("from_env"), true);
  EXPECT_EQ(keys::resolve_api_key("w", "openai"), "sk-env-abcd");
}

TEST_F(SecretsRoutes, PutAnswersTheOsTextWhenInternalIsAFile) {
  fs::create_directories(workspace("w"));
  std::ofstream(workspace("w") / ".internal") << "in the way";
  auto r = call("PUT", "/workspaces/w/secrets", R"({"openai_api_key":"sk-1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "File exists (os error 17)");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(SecretsRoutes, ConcurrentPutsOfDifferentKeysLoseNone) {
  std::vector<std::thread> threads;
  const char* bodies[] = {R"({"anthropic_api_key":"a-1111"})", R"({"openai_api_key":"o-2222"})",
                          R"({"gemini_api_key":"g-3333"})"};
  for (int round = 0; round < 4; ++round)
    for (const char* body : bodies)
      threads.emplace_back([this, body] { EXPECT_EQ(call("PUT", "/workspaces/w/secrets", body).status, 200); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db::load_secrets("w"), (db::Secrets{"a-1111", "o-2222", "g-3333"}));
}

TEST(KeyRules, ResolveUsesOnlyUsableKeysOfKnownProviders) {
  ProviderEnv env;
  test::ScopedEnv home("HOME", "/nonexistent-lumox-home");
  struct Case {
    const char* provider;
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"anthropic", "sk-ant", "sk-ant"},
      {"anthropic", "", std::nullopt},
      {"anthropic", "   ", std::nullopt},
      {"openai", "sk-o\n", "sk-o\n"},  // handed on untrimmed
      {"gemini", "g", "g"},
      {"Anthropic", "sk-ant", std::nullopt},
      {"ollama", "x", std::nullopt},
      {"openai", "\xff\xfe", std::nullopt},
      {"openai", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const char* var = keys::provider_env_var(c.provider);
    const char* target = var ? var : "ANTHROPIC_API_KEY";
    if (c.value) ::setenv(target, c.value, 1);
    else ::unsetenv(target);
    EXPECT_EQ(keys::resolve_api_key("w", c.provider), c.expected) << c.provider;
    EXPECT_EQ(keys::resolve_api_key(std::nullopt, c.provider), c.expected) << c.provider;
    ::unsetenv(target);
  }
}

TEST_F(SecretsRoutes, ABlankStoredKeyGivesWayToTheEnvironment) {
  fs::create_directories(db::secrets_path("w").parent_path());
  std::ofstream(db::secrets_path("w")) << R"({"anthropic_api_key":"   "})";
  env.set("ANTHROPIC_API_KEY", "env-key9");
  EXPECT_EQ(keys::resolve_api_key("w", "anthropic"), "env-key9");
  const auto status = keys::provider_key_status("w", "anthropic");
  EXPECT_TRUE(status.set);
  EXPECT_TRUE(status.from_env);
  EXPECT_EQ(status.hint, "…key9");
  // A key stored by hand with spaces is used and hinted as it stands.
  std::ofstream(db::secrets_path("w")) << R"({"anthropic_api_key":" spaced "})";
  EXPECT_EQ(keys::resolve_api_key("w", "anthropic"), " spaced ");
  EXPECT_EQ(keys::provider_key_status("w", "anthropic").hint, "…ced ");
}

TEST(KeyHint, ShowsTheLastFourScalarValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "…abc"},      {"abcdefg", "…defg"}, {"abcd", "…abcd"}, {"", "…"},
      {"akey\n", "…key\n"}, {"x😀😁😂😃", "…😀😁😂😃"},   {"ab😀", "…ab😀"},
  };
  for (const auto& [key, hint] : cases) EXPECT_EQ(keys::key_hint(key), hint) << key;
}

}  // namespace
}  // namespace lumox::routes
