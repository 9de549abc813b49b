// A second launch with a lumox: URL hands it to the running desktop's page and exits 0.
#include <gtest/gtest.h>

#include <thread>

#include "support/desktop_harness.hpp"

using nlohmann::json;

TEST(DeepLinkHandOff, ASecondLaunchDeliversItsLumoxUrlToTheFirstAndExitsZero) {
  REQUIRE_DISPLAY();
  lumox::test::DesktopSandbox box;
  lumox::test::WebDriverSession s(box);
  s.execute_async(R"JS(
    window.links = [];
    window.__LUMOX_IPC__.listen('deep-link', (e) => window.links.push(e.payload)).then(() => done(null));
  )JS");

  auto second = [&](const std::string& arg) {
    return lumox::test::run_process({box.desktop().string(), arg}, box.env).status;
  };
  EXPECT_EQ(second("LUMOX://cb?code=a b"), 0);
  EXPECT_EQ(second("https://x"), 0);
  EXPECT_EQ(second("lumox://end"), 0);

  // Hand-offs are answered in order, so once the last one is on the page the others have been.
  json links;
  for (int i = 0; i < 600; ++i) {
    links = s.execute("return window.links");
    if (!links.empty() && links.back() == "lumox://end") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(links, json::array({"lumox://cb?code=a%20b", "lumox://end"}));
}
