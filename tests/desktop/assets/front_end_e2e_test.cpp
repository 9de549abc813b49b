// The embedded front end in the real window: served from the app's own scheme, its module script
// runs, and the page shows what a bridge command answered.
#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::WebDriverSession;
using nlohmann::json;

TEST(FrontEnd, StartPageRunsItsModuleAndShowsTheDaemonVersionFromTheBridge) {
  if (!lumox::test::have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // The daemon end of `daemon_version`, in the daemon's wire format.
  FakeHttpServer daemon([](const RecordedRequest& r) {
    if (r.target == "/version")
      return FakeReply::with_body(200, "application/json", {R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})"});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  });
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  WebDriverSession s(box);

  EXPECT_EQ(s.execute("return location.href"), "lumox-app://localhost/index.html");
  auto shown = s.execute_async(R"JS(
    const find = () => document.querySelector('[data-testid="daemon-version"], [role="alert"]');
    const wait = () => { const el = find(); if (el) done(el.textContent); else setTimeout(wait, 50); };
    wait();
  )JS");
  EXPECT_EQ(shown, "lumoxd 0.0.2");

  json page = s.execute(R"JS(
    const script = document.querySelector('script[type="module"]');
    return {
      module: script ? script.src : null,
      title: document.title,
      resources: performance.getEntriesByType('resource').map((e) => e.name),
    };
  )JS");
  EXPECT_EQ(page["title"], "Lumox");
  EXPECT_TRUE(page["module"].get<std::string>().starts_with("lumox-app://localhost/assets/")) << page["module"];
  // Everything the page loaded came from the app itself (fonts included): no outside host.
  for (const auto& name : page["resources"])
    EXPECT_TRUE(name.get<std::string>().starts_with("lumox-app://localhost/")) << name;

  // The self-hosted text font is served from the table and loads.
  auto font = s.execute_async(R"JS(
    document.fonts.load('16px "DM Sans Variable"').then((faces) => done(faces.length > 0), () => done(false));
  )JS");
  EXPECT_EQ(font, true);
}
