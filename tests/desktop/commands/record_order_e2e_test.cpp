// Records reach the page with their keys in their declared order, whatever order the daemon or
// the sign-in service wrote them in: what the page's script sees, read back as JSON text.
#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::WebDriverSession;
using nlohmann::json;

FakeReply json_body(std::string body) { return FakeReply::with_body(200, "application/json", {std::move(body)}); }

TEST(RecordOrder, ThePageSeesEachRecordsKeysInTheirDeclaredOrder) {
  REQUIRE_DISPLAY();
  // Both services write their keys in an order of their own, with keys the desktop does not keep.
  FakeHttpServer daemon([](const RecordedRequest& r) {
    if (r.target == "/version") return json_body(R"({"core":"0.0.2","version":"0.0.2","extra":1,"name":"lumoxd"})");
    if (r.target == "/workspaces/w/chats/c")
      return json_body(R"({"messages":[{"content":"hi","role":"user","created_at":5}],"updated_at":2,"model":"m",)"
                       R"("project_id":null,"id":"c","created_at":1,"title":"T"})");
    if (r.target == "/workspaces/w/projects")
      return json_body(R"([{"created_at":1,"name":"P","id":"p1","color":null}])");
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });
  FakeHttpServer workos([](const RecordedRequest&) {
    return json_body(R"({"user":{"last_name":"L","id":"u","email":"e"},"organization_id":"o",)"
                     R"("refresh_token":"r","access_token":"a"})");
  });
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  box.env["LUMOX_TEST_WORKOS_URL"] = workos.base_url();
  WebDriverSession s(box);

  json seen = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    (async () => {
      const text = async (cmd, args) => JSON.stringify(await ipc.invoke(cmd, args));
      return {
        version: await text('daemon_version'),
        chat: await text('get_chat', { workspace: 'w', id: 'c' }),
        projects: await text('list_projects', { workspace: 'w' }),
        tokens: await text('auth_exchange_code', { clientId: 'client_x', code: 'k', codeVerifier: 'v' }),
        refusal: await window.webkit.messageHandlers.lumox.postMessage(
          JSON.stringify({ token: 'guess', cmd: 'daemon_version', args: {} })),
      };
    })().then(done, (e) => done({ failed: String(e) }));
  )JS");
  ASSERT_FALSE(seen.contains("failed")) << seen;
  EXPECT_EQ(seen["version"], R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
  EXPECT_EQ(seen["chat"],
            R"({"id":"c","title":"T","created_at":1,"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(seen["projects"],
            R"([{"id":"p1","name":"P","slug":null,"description":null,"instructions":null,"knowledge":null,)"
            R"("color":null,"created_at":1,"updated_at":null}])");
  // The user object is passed on as the service wrote it, its keys sorted.
  EXPECT_EQ(
      seen["tokens"],
      R"({"access_token":"a","refresh_token":"r","user":{"email":"e","id":"u","last_name":"L"},"organization_id":"o"})");
  // The answer's own envelope: its flag first.
  EXPECT_EQ(seen["refusal"], R"({"ok":false,"error":"command refused: not sent by the application's page"})");
}

}  // namespace
