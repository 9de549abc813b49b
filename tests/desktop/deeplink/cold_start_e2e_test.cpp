// A lumox: link that starts the program (the sign-in callback when no window is open) reaches the
// page once it listens, as a hand-off does, and is what "get_current" answers.
#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"

using nlohmann::json;

namespace {

// Subscribes to "deep-link", then waits for an event of the page's own behind whatever the
// subscription was given, and answers what the listener got and what "get_current" says.
const char* kListen = R"JS(
  const ipc = window.__LUMOX_IPC__;
  (async () => {
    const links = [];
    await ipc.listen('deep-link', (e) => links.push(e.payload));
    await new Promise((resolve) => {
      ipc.listen('fence', () => resolve()).then(() => ipc.invoke('plugin:lumox-test|emit', { event: 'fence' }));
    });
    return { links, current: await ipc.invoke('plugin:deep-link|get_current') };
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

TEST(DeepLinkColdStart, TheLinkThatStartedTheProgramReachesThePageWhenItListens) {
  REQUIRE_DISPLAY();
  lumox::test::DesktopSandbox box;
  lumox::test::WebDriverSession s(box, {"LUMOX://callback?code=a b&state=s1", "https://not-ours.example"});
  const json expected = json::array({"lumox://callback?code=a%20b&state=s1"});
  EXPECT_EQ(s.execute_async(kListen), (json{{"links", expected}, {"current", expected}}));
  // Every listener hears of it, also one that subscribes later: the sign-in layer may not be first.
  EXPECT_EQ(s.execute_async(kListen)["links"], expected);
}

TEST(DeepLinkColdStart, WithoutALinkThereIsNothingToHearAndNoCurrentLink) {
  REQUIRE_DISPLAY();
  lumox::test::DesktopSandbox box;
  lumox::test::WebDriverSession s(box);
  EXPECT_EQ(s.execute_async(kListen), (json{{"links", json::array()}, {"current", nullptr}}));
}

}  // namespace
