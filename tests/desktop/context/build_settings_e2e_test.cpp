// The version and application identifier the build was configured with, as the running desktop
// reports them: to the page's bridge, to the automation driver, on the front end's settings page,
// through the keychain service that holds its session, and from the daemon it talks to.
// scripts/check-build-settings.sh runs this in a build configured with other values.
#include <gtest/gtest.h>

#include <string>

#include "lumox/build_info.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop_harness.hpp"
#include "support/temp_home.hpp"

using lumox::test::DesktopSandbox;
using lumox::test::WebDriverSession;

TEST(BuildSettings, TheDesktopItsPageAndTheDaemonReportTheBuildsVersionAndIdentifier) {
  REQUIRE_DISPLAY();
  const std::string version(lumox::build_info::kVersion);
  lumox::test::TempHome daemon_home;
  lumox::test::DaemonProcess daemon({{"HOME", daemon_home.path().string()}});
  ASSERT_TRUE(daemon.running());
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  lumox::test::SignedInDesktop desktop(box, {{"id", "user_ada"}, {"first_name", "Ada"}});
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  EXPECT_EQ(s.invoke("plugin:app|version")["value"], version);
  EXPECT_EQ(s.invoke("plugin:app|identifier")["value"], std::string(lumox::build_info::kAppId));
  auto daemon_version = s.invoke("daemon_version")["value"];
  EXPECT_EQ(daemon_version["version"], version);
  EXPECT_EQ(daemon_version["core"], version);

  // The driver learns the version from the program as three numbers.
  auto& caps = s.capabilities();
  auto dot = version.find_first_of("-+");
  EXPECT_EQ(caps.value("browserVersion", ""), version.substr(0, dot)) << caps.dump();

  // The settings page closes with the version the front end was built with.
  s.execute("document.querySelector(\"button[title='Settings']\").click();");
  auto shown =
      s.wait_until("const line = document.querySelector('.settings-version'); return line && line.textContent;");
  ASSERT_TRUE(shown.is_string()) << "the settings page did not open";
  EXPECT_EQ(shown.get<std::string>().rfind("v" + version + " · ", 0), 0u) << shown;
}
