// The embedded front end in the real window: served from the app's own scheme, its module script
// runs, the signed-out page shows the sign-in screen, and its bridge answers commands.
#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::WebDriverSession;
using nlohmann::json;

TEST(FrontEnd, StartPageRunsItsModuleShowsTheSignInScreenAndReachesTheDaemonThroughTheBridge) {
  REQUIRE_DISPLAY();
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
  // Nobody is signed in, so the page settles on the sign-in screen.
  auto shown = s.execute_async(R"JS(
    const wait = () => {
      const el = document.querySelector('.signin-title');
      if (el) done(el.textContent); else setTimeout(wait, 50);
    };
    wait();
  )JS");
  EXPECT_EQ(shown, "Sign in to Lumox");

  // The style sheet is applied: the theme's variables reach the sign-in screen.
  json look = s.execute(R"JS(
    const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
    return {
      backdrop: css('.signin-root', 'background-color'),
      button: css('.signin-btn', 'background-color'),
      accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
    };
  )JS");
  EXPECT_EQ(look["backdrop"], "rgb(247, 247, 248)");
  EXPECT_EQ(look["button"], "rgb(15, 15, 16)");
  EXPECT_EQ(look["accent"], "#0f0f10");

  // The page's bridge reaches the daemon through the native command.
  auto version = s.execute_async(R"JS(
    window.__LUMOX_IPC__.invoke('daemon_version').then(
      (v) => done(v.name + ' ' + v.version), (e) => done('failed: ' + e));
  )JS");
  EXPECT_EQ(version, "lumoxd 0.0.2");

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
