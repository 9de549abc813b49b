// Route tests for the chat engine: the real router over a real connection cache in a temporary
// HOME, the real HTTP client, and one loopback fake that stands in for all three providers.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "daemon/db/home_fixture.hpp"
#include "db/connection_cache.hpp"
#include "db/store.hpp"
#include "main/http/router.hpp"
#include "main/net/http_client.hpp"
#include "main/routes/route_table.hpp"
#include "main/state/app_state.hpp"
#include "support/fake_providers.hpp"

namespace lumox::routes::testing {

class ChatRouteTest : public lumox::db::testing::TempHomeTest {
 protected:
  void SetUp() override {
#ifndef LUMOX_TEST_SEAMS
    GTEST_SKIP() << "needs a build with test seams to reach the fake providers";
#endif
    TempHomeTest::SetUp();
    for (const char* v : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "LUMOX_TEST_KEEPALIVE_MS"}) {
      ::unsetenv(v);
    }
    fake = std::make_unique<test::FakeProviders>();
    for (const char* v : {"LUMOX_TEST_ANTHROPIC_URL", "LUMOX_TEST_OPENAI_URL", "LUMOX_TEST_OLLAMA_URL"}) {
      ::setenv(v, fake->base_url().c_str(), 1);
    }
    state.cache = std::make_shared<db::ConnectionCache>();
    auto client = net::HttpClient::create();
    ASSERT_TRUE(client.ok());
    state.http = *client;
    router_ = std::make_unique<http::Router>(state, route_table());
  }

  void TearDown() override {
    if (!fake) return;  // skipped before anything was set up
    for (const char* v : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "LUMOX_TEST_ANTHROPIC_URL", "LUMOX_TEST_OPENAI_URL",
                          "LUMOX_TEST_OLLAMA_URL", "LUMOX_TEST_KEEPALIVE_MS"}) {
      ::unsetenv(v);
    }
    router_.reset();
    fake.reset();
    TempHomeTest::TearDown();
  }

  http::Reply call(std::string method, std::string target, std::string body = {}, std::string origin = {}) {
    auto t = http::split_target(target);
    std::vector<http::Header> headers;
    if (!body.empty()) headers.push_back({"content-type", "application/json"});
    if (!origin.empty()) headers.push_back({"origin", origin});
    return router_->handle(
        http::Request{std::move(method), std::move(t.path), std::move(t.query), std::move(headers), std::move(body)});
  }

  std::shared_ptr<db::WorkspaceDb> workspace_db(const std::string& ws = "w") {
    auto db = db::open_workspace_db(*state.cache, ws);
    EXPECT_TRUE(db.ok());
    return *db;
  }

  // A chat with the given model (and project), stored directly.
  std::string make_chat(const std::string& model, std::optional<std::string> project = std::nullopt,
                        const std::string& id = "c_1") {
    EXPECT_TRUE(db::insert_chat(*workspace_db(), id, project, model, 1700000000).ok());
    return id;
  }

  db::Chat stored_chat(const std::string& id = "c_1") {
    auto c = db::get_chat_with_messages(*workspace_db(), id);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? **c : db::Chat{};
  }

  // The whole body of a streamed reply, read piece by piece until it ends.
  static std::string read_stream(const http::Reply& reply) {
    std::string out;
    if (!reply.stream) return reply.body;
    for (;;) {
      std::promise<std::optional<std::string>> piece;
      auto f = piece.get_future();
      reply.stream->next([&](std::optional<std::string> s) { piece.set_value(std::move(s)); });
      auto s = f.get();
      if (!s) return out;
      out += *s;
    }
  }

  AppState state;
  std::unique_ptr<test::FakeProviders> fake;
  // Replaced by a test that restarts the daemon over the same files.
  std::unique_ptr<http::Router> router_;
};

}  // namespace lumox::routes::testing
