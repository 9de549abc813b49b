// The front end's build settings as the native build works them out and hands them to its build:
// a cache value wins, an empty one falls back to the environment and then to the build's default,
// the settings file changes only when a value did (that is what rebuilds the front end), and the
// front end's build sees exactly the values of the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/desktop_harness.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::run_process;
using lumox::test::slurp;

// The two setting names handed to the script as NAMES; the expected settings file has one set()
// per name, in this order.
constexpr const char* kNames = "VITE_WORKOS_CLIENT_ID,VITE_LUMOX_SITE_BASE";

// Each test gets a fresh temporary directory for the settings file and a child environment holding
// only PATH, so variables from the machine running the tests cannot reach the resolved values.
class FrontEndSettings : public ::testing::Test {
 protected:
  lumox::test::TempHome dir;
  fs::path out = dir.path() / "settings.cmake";
  // The whole environment of every child process; tests add variables here before calling resolve
  // or build.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};

  // Runs the settings script through CMake in resolve mode and returns its exit status. The -D
  // arguments must all come before -P, because CMake only applies definitions placed ahead of the
  // script.
  int resolve(const std::vector<std::string>& values) {
    std::vector<std::string> argv = {LUMOX_CMAKE_COMMAND, "-DMODE=resolve", std::string("-DNAMES=") + kNames};
    argv.insert(argv.end(), values.begin(), values.end());
    argv.push_back("-DOUT=" + out.string());
    argv.push_back("-P");
    argv.push_back(LUMOX_FRONTEND_SETTINGS_SCRIPT);
    return run_process(argv, env).status;
  }
};

TEST_F(FrontEndSettings, ACacheValueWinsThenTheEnvironmentThenTheBuildsDefault) {
  // Each case gives the -D arguments, the extra environment, and the two values the file must end
  // up with. In the first case, the site's empty cache value falls through to the environment. In
  // the last case, a name with no value anywhere ends as an empty value, not an error.
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::map<std::string, std::string> environment;
    std::string client_id;
    std::string site;
  } cases[] = {
      {"cache over environment",
       {"-DVALUE_VITE_WORKOS_CLIENT_ID=client_CACHE", "-DVALUE_VITE_LUMOX_SITE_BASE="},
       {{"VITE_WORKOS_CLIENT_ID", "client_ENV"}, {"VITE_LUMOX_SITE_BASE", "https://env.test"}},
       "client_CACHE",
       "https://env.test"},
      {"environment over default",
       {"-DVALUE_VITE_WORKOS_CLIENT_ID=", "-DFALLBACK_VITE_WORKOS_CLIENT_ID=client_TEST"},
       {{"VITE_WORKOS_CLIENT_ID", "client_ENV"}},
       "client_ENV",
       ""},
      {"default when nothing is given", {"-DFALLBACK_VITE_WORKOS_CLIENT_ID=client_TEST"}, {}, "client_TEST", ""},
      {"empty without a default", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    // Back to PATH alone, so the previous case's environment cannot leak into this one.
    env = {{"PATH", "/usr/bin:/bin"}};
    env.insert(c.environment.begin(), c.environment.end());
    ASSERT_EQ(resolve(c.values), 0) << c.name;
    EXPECT_EQ(slurp(out),
              "# Written by the build; the front end is rebuilt when this file changes.\n"
              "set(VITE_WORKOS_CLIENT_ID [==[" +
                  c.client_id +
                  "]==])\n"
                  "set(VITE_LUMOX_SITE_BASE [==[" +
                  c.site + "]==])\n")
        << c.name;
  }
}

TEST_F(FrontEndSettings, TheFileIsRewrittenOnlyWhenAValueChanged) {
  env["VITE_WORKOS_CLIENT_ID"] = "client_ONE";
  ASSERT_EQ(resolve({}), 0);
  // The file is backdated by an hour before the second run. A rewrite then shows as a new
  // timestamp even if both runs fall within the file system's time resolution.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(out, old);
  ASSERT_EQ(resolve({}), 0);
  EXPECT_EQ(fs::last_write_time(out), old) << "the same values must leave the front end built";

  // A changed value must move the timestamp and also land in the file.
  env["VITE_WORKOS_CLIENT_ID"] = "client_TWO";
  ASSERT_EQ(resolve({}), 0);
  EXPECT_NE(fs::last_write_time(out), old);
  EXPECT_NE(slurp(out).find("client_TWO"), std::string::npos);
}

// The client id is resolved from the cache and the site from the environment. Build mode then runs
// with different values in its own environment, and the recorded line must show the file's values.
TEST_F(FrontEndSettings, TheBuildGetsTheFilesValuesWhateverItsOwnEnvironmentSays) {
  env["VITE_LUMOX_SITE_BASE"] = "https://site.test";
  ASSERT_EQ(resolve({"-DVALUE_VITE_WORKOS_CLIENT_ID=client_CACHE"}), 0);
  // Stands in for npm: records the settings it was started with.
  const fs::path npm = dir.path() / "npm";
  const fs::path seen = dir.path() / "seen";
  // The script writes its first two arguments and both variables into `seen`, then exits with
  // $FAIL, or 0 when FAIL is unset.
  std::ofstream(npm) << "#!/bin/sh\necho \"$1 $2 $VITE_WORKOS_CLIENT_ID $VITE_LUMOX_SITE_BASE\" > '" << seen.string()
                     << "'\nexit ${FAIL:-0}\n";
  fs::permissions(npm, fs::perms::owner_all);

  auto build = [&] {
    return run_process({LUMOX_CMAKE_COMMAND, "-DMODE=build", std::string("-DNAMES=") + kNames,
                        "-DSETTINGS=" + out.string(), "-DNPM=" + npm.string(), "-P", LUMOX_FRONTEND_SETTINGS_SCRIPT},
                       env)
        .status;
  };
  // These differ from both file values, so any leak from the caller's environment would show in
  // `seen`.
  env["VITE_WORKOS_CLIENT_ID"] = "client_CALLER";
  env["VITE_LUMOX_SITE_BASE"] = "https://caller.test";
  ASSERT_EQ(build(), 0);
  EXPECT_EQ(slurp(seen), "run build client_CACHE https://site.test\n");

  // The script now exits with status 3, and build mode must pass a non-zero status on.
  env["FAIL"] = "3";
  EXPECT_NE(build(), 0) << "a failed front-end build fails the native build";
}

TEST_F(FrontEndSettings, TheBuildWritesIntoTheFolderItIsGivenAndOtherwiseWhereTheFrontEndSays) {
  ASSERT_EQ(resolve({}), 0);
  const fs::path npm = dir.path() / "npm";
  const fs::path seen = dir.path() / "seen";
  // This script records all of its arguments, so the whole command line can be compared.
  std::ofstream(npm) << "#!/bin/sh\necho \"$*\" > '" << seen.string() << "'\n";
  fs::permissions(npm, fs::perms::owner_all);
  auto build = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {LUMOX_CMAKE_COMMAND, "-DMODE=build", std::string("-DNAMES=") + kNames,
                                     "-DSETTINGS=" + out.string(), "-DNPM=" + npm.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-P", LUMOX_FRONTEND_SETTINGS_SCRIPT});
    return run_process(argv, env).status;
  };
  // With OUT_DIR given, the folder is passed to the front end's build after "--" as --outDir.
  // Without it, no folder is passed and the front end's own configuration decides.
  ASSERT_EQ(build({"-DOUT_DIR=/elsewhere/dist"}), 0);
  EXPECT_EQ(slurp(seen), "run build --silent -- --outDir /elsewhere/dist\n");
  ASSERT_EQ(build({}), 0);
  EXPECT_EQ(slurp(seen), "run build --silent\n");
}

}  // namespace
