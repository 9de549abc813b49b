/*
 * Checks parse_semver and newer. A core version with optional pre-release and build parts is
 * accepted, and a leading v is dropped from to_string's output. Malformed texts are refused. Each
 * pair of neighbours in an ascending list is compared both ways, and build metadata alone never
 * makes a version newer.
 */
#include "lib/updater/semver.hpp"

#include <gtest/gtest.h>

namespace lumox::desktop::updater {
namespace {

TEST(SemVer, ParsesTheCoreWithPreReleaseAndBuild) {
  auto v = parse_semver("0.0.2");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 2u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  auto w = parse_semver("v1.2.3-rc.1+b.5");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->to_string(), "1.2.3-rc.1+b.5");
  // Each of these is refused: a missing or extra core part, a leading zero in a number or in a
  // numeric pre-release part, a letter in the core, an empty pre-release or build, and a leading
  // space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next.
  const std::vector<std::string> ascending{"0.0.1",        "0.0.2-alpha",   "0.0.2-alpha.1", "0.0.2-alpha.beta",
                                           "0.0.2-beta.2", "0.0.2-beta.11", "0.0.2-rc.1",    "0.0.2",
                                           "0.0.3",        "0.1.0",         "1.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lo = *parse_semver(ascending[i]);
    auto hi = *parse_semver(ascending[i + 1]);
    EXPECT_TRUE(newer(hi, lo)) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(newer(lo, hi)) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_FALSE(newer(*parse_semver("0.0.2+build.9"), *parse_semver("0.0.2"))) << "build metadata has no precedence";
}

}  // namespace
}  // namespace lumox::desktop::updater
