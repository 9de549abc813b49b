// In-process route tests: the real router and route table over a real connection cache, with a
// temporary HOME holding the workspaces.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/db/home_fixture.hpp"
#include "db/connection_cache.hpp"
#include "main/http/router.hpp"
#include "main/routes/route_table.hpp"
#include "main/state/app_state.hpp"

namespace lumox::routes::testing {

class RouteTest : public lumox::db::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    state.cache = std::make_shared<db::ConnectionCache>();
    router_ = std::make_unique<http::Router>(state, route_table());
  }

  http::Reply call(std::string method, std::string target, std::string body = {}) {
    auto t = http::split_target(target);
    std::vector<http::Header> headers;
    if (!body.empty()) headers.push_back({"content-type", "application/json"});
    return router_->handle(
        http::Request{std::move(method), std::move(t.path), std::move(t.query), std::move(headers), std::move(body)});
  }

  AppState state;

 private:
  std::unique_ptr<http::Router> router_;
};

}  // namespace lumox::routes::testing
