// The version and application identifier the build was configured with, as the running desktop
// reports them: to the page's bridge, to the automation driver, in the front end built into it and
// to the daemon it talks to. scripts/check-build-settings.sh runs these in a build configured with
// other values.
#include <gtest/gtest.h>

#include <string>

#include "lumox/build_info.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop_harness.hpp"
#include "support/temp_home.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;

TEST(BuildSettings, TheDesktopItsPageAndTheDaemonReportTheBuildsVersionAndIdentifier) {
  ASSERT_TRUE(lumox::test::have_display()) << "needs an X display (run under xvfb-run -a)";
  const std::string version(lumox::build_info::kVersion);
  lumox::test::TempHome daemon_home;
  lumox::test::DaemonProcess daemon({{"HOME", daemon_home.path().string()}});
  ASSERT_TRUE(daemon.running());
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  WebDriverSession s(box);

  EXPECT_EQ(s.invoke("plugin:app|version")["value"], version);
  EXPECT_EQ(s.invoke("plugin:app|identifier")["value"], std::string(lumox::build_info::kAppId));
  auto daemon_version = s.invoke("daemon_version")["value"];
  EXPECT_EQ(daemon_version["version"], version);
  EXPECT_EQ(daemon_version["core"], version);

  // The driver learns the version from the program as three numbers.
  auto& caps = s.capabilities();
  auto dot = version.find_first_of("-+");
  EXPECT_EQ(caps.value("browserVersion", ""), version.substr(0, dot)) << caps.dump();

  // The settings page shows the version it was built with; the page cannot be reached without a
  // sign-in here, so the module that holds it is read instead.
  auto module = s.execute_async(R"JS(
    fetch(document.querySelector('script[type="module"]').src).then((r) => r.text()).then(done, (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(module.is_string());
  EXPECT_NE(module.get<std::string>().find(version), std::string::npos) << "the front end does not carry " << version;
}
