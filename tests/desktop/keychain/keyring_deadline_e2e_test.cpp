// The keyring commands of the real program against a Secret Service that owns its name on the
// bus and never answers: each command ends within the keyring's deadline (shortened here) of its
// own call, in the store's words, although the page's start-up load and the others wait before it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_harness.hpp"
#include "support/silent_bus_name.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;
using nlohmann::json;

TEST(KeyringDeadline, EachCommandEndsWithinTheDeadlineOfItsCallAgainstAServiceThatNeverAnswers) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  lumox::test::SilentBusName silent(box.env.at("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.secrets");
  constexpr int kDeadlineMs = 2000;
  box.env["LUMOX_TEST_KEYRING_MS"] = std::to_string(kDeadlineMs);
  WebDriverSession s(box);

  // All called at once, twice over: the later ones wait behind the earlier ones (the commands
  // keep their order), yet none may take longer than the deadline from its own call.
  json r = s.execute_async(R"JS(
    const ipc = window.__LUMOX_IPC__;
    const timed = (cmd, args) => {
      const called = Date.now();
      return ipc.invoke(cmd, args).then((v) => ({ cmd, ok: true, v, ms: Date.now() - called }),
                                        (e) => ({ cmd, ok: false, e: String(e), ms: Date.now() - called }));
    };
    const calls = [];
    for (let round = 0; round < 2; round++)
      calls.push(timed('auth_load', {}), timed('auth_store', { session: '{"s":1}' }), timed('auth_clear', {}));
    Promise.all(calls).then(done, (e) => done([{ failed: String(e) }]));
  )JS");
  ASSERT_EQ(r.size(), 6u) << r.dump();
  for (const auto& c : r) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["ok"], false);
    EXPECT_EQ(c["e"], "the keyring did not answer within 2 s");
    // The deadline, and time for a busy machine to notice it.
    EXPECT_LT(c["ms"].get<int>(), kDeadlineMs + 4000);
  }
  s.end();
}

}  // namespace
