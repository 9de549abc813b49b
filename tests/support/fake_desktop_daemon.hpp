// The daemon's side of the commands the signed-in pages call, in its wire format, for the
// workspace "org_test": no models and no chats, one project. Point the desktop at it with
// LUMOXD_URL = server.base_url().
#pragma once

#include <string>

#include "support/fake_http_server.hpp"

namespace lumox::test {

class FakeDesktopDaemon {
 public:
  FakeHttpServer server{[](const RecordedRequest& r) { return answer(r); }};

 private:
  static FakeReply json_body(std::string body) {
    return FakeReply::with_body(200, "application/json", {std::move(body)});
  }
  static FakeReply answer(const RecordedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/version") return json_body(R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
    if (path == "/models" || path == "/workspaces/org_test/chats" || path == "/workspaces/org_test/skills")
      return json_body("[]");
    if (path == "/workspaces/org_test/projects")
      return json_body(R"([{"id":"proj_1","name":"Apollo","slug":"apollo","description":null,"instructions":null,)"
                       R"("knowledge":null,"color":null,"created_at":1,"updated_at":1}])");
    if (path == "/workspaces/org_test/secrets")
      return json_body(
          R"({"anthropic":{"set":false,"hint":null,"from_env":false},)"
          R"("openai":{"set":false,"hint":null,"from_env":false},"gemini":{"set":false,"hint":null,"from_env":false}})");
    return FakeReply::with_body(404, "text/plain", {"not found"});
  }
};

}  // namespace lumox::test
