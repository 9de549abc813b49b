/*
 * Tests parsing, matching, fallback and the lowest enabled level of LogFilter through its public
 * calls.
 */
#include "lumox/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lumox::LogFilter;
using lumox::LogLevel;

TEST(LogFilter, TheMostSpecificDirectiveDecides) {
  struct Case {
    const char* filter;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  // Each case parses the filter, which must succeed, then asks whether one level is shown for one
  // target; the longest matching target decides, and an empty filter shows nothing.
  const std::vector<Case> cases = {
      {"info", LogLevel::info, "lumoxd", true},
      {"info", LogLevel::debug, "lumoxd", false},
      {"WARN", LogLevel::warn, "x", true},
      {"warn,lumoxd=debug", LogLevel::debug, "lumoxd::chat", true},
      {"warn,lumoxd=debug", LogLevel::debug, "other", false},
      {"warn,lumoxd=info,lumoxd::chat=error", LogLevel::warn, "lumoxd::chat", false},
      {"warn,lumoxd=info,lumoxd::chat=error", LogLevel::info, "lumoxd::http", true},
      {"lumoxd", LogLevel::trace, "lumoxd", true},  // a bare target: every level
      {"lumoxd", LogLevel::error, "other", false},
      {"lumoxd=off", LogLevel::error, "lumoxd", false},
      {"off,lumoxd=trace", LogLevel::trace, "lumoxd", true},
      {"lumoxd=debug,lumoxd=error", LogLevel::warn, "lumoxd", false},  // the later one replaces
      {"", LogLevel::error, "lumoxd", false},
      {",,", LogLevel::error, "lumoxd", false},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, OneInvalidDirectiveDiscardsTheWholeValue) {
  // A single bad piece (an unknown level, a space in a target, an empty target or level, or a
  // slash) fails the whole text.
  for (const char* value : {"ver bose=info", "lumoxd=loud", "info,bad target", "=info", "a=b=c", "lumoxd=", "lu/moxd"})
    EXPECT_FALSE(LogFilter::parse(value)) << value;
  for (const char* value : {"info", "lumox_desktop_lib=debug", "a:b-c.d_e=trace", "", ",", "error,"})
    EXPECT_TRUE(LogFilter::parse(value)) << value;
  EXPECT_TRUE(LogFilter::parse("")->empty());
}

TEST(LogFilter, AnUnusableValueGivesInfo) {
  // Null, non-UTF-8 and unparsable values all fall back to info, even when part of the text was a
  // valid level.
  for (const char* value : {static_cast<const char*>(nullptr), "\xFF", "lumoxd=loud,debug"}) {
    const LogFilter f = LogFilter::from_value(value);
    EXPECT_TRUE(f.enabled(LogLevel::info, "lumoxd"));
    EXPECT_FALSE(f.enabled(LogLevel::debug, "lumoxd"));
  }
  // An empty value parses to an empty filter, not to the info default.
  EXPECT_TRUE(LogFilter::from_value("").empty());
  EXPECT_TRUE(LogFilter::from_value("debug").enabled(LogLevel::debug, "x"));
}

TEST(LogFilter, LowestIsTheMostVerboseLevelAnyDirectiveEnables) {
  EXPECT_EQ(LogFilter::parse("warn,lumoxd=debug")->lowest(), LogLevel::debug);
  EXPECT_EQ(LogFilter::parse("lumoxd")->lowest(), LogLevel::trace);
  // "off" sets no level, so it enables none.
  EXPECT_EQ(LogFilter::parse("off")->lowest(), std::nullopt);
  EXPECT_EQ(LogFilter::parse("")->lowest(), std::nullopt);
}

}  // namespace
