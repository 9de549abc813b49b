/*
 * Table-driven checks of how the daemon reads its port, its log filter and its color switch from
 * raw environment values, and of how it lays out one log line. Each case passes the variable's
 * text, with nullptr standing for an unset variable, straight to the parsing function and compares
 * the outcome. So the tests depend on no real environment. The filter is tested only through
 * `enabled(level, target)`, the same question the logger asks before writing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "main/http/server.hpp"
#include "main/log/filter.hpp"
#include "main/log/logger.hpp"

namespace {

using lumox::log::Filter;
using lumox::log::Level;

// Anything but an optional plus and then only digits within 0..65535 falls back to 47821, as does
// an unset variable. Leading zeros pass ("008080" gives 8080). Spaces on either side, any minus
// sign (even "-0"), a lone or doubled plus, and a value too long for an integer all fall back.
TEST(PortRule, AcceptsAnOptionalPlusAndDigitsUpTo65535AndFallsBackSilently) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;
  };
  const Case cases[] = {{nullptr, 47821}, {"8080", 8080},   {"+8080", 8080},  {"008080", 8080},
                        {"65535", 65535}, {"0", 0},         {"65536", 47821}, {"-1", 47821},
                        {"-0", 47821},    {" 8080", 47821}, {"8080 ", 47821}, {"80a", 47821},
                        {"+", 47821},     {"", 47821},      {"++1", 47821},   {"99999999999999999999", 47821}};
  for (const auto& c : cases) {
    EXPECT_EQ(lumox::http::port_from_env_value(c.value), c.port) << (c.value ? c.value : "<unset>");
  }
}

TEST(LogFilter, ReadsTheVariableWithItsFallbacks) {
  struct Case {
    const char* value;
    bool info_lumoxd;
    bool warn_lumoxd;
    bool debug_other;
  };
  // An empty value or ",,," enables nothing, which differs from unset. Unset gives info and up for
  // lumoxd and no debug elsewhere, and a value with even one invalid directive gives that same
  // fallback. "other=debug" shows that targets no directive names stay off. "OFF" and "INFO" show
  // that level names are read without regard to case.
  const Case cases[] = {
      {nullptr, true, true, false},
      {"", false, false, false},
      {",,,", false, false, false},
      {"warn", false, true, false},
      {"debug", true, true, true},
      {"info,lumoxd=bogus", true, true, false},  // one invalid directive discards the value
      {"lumoxd=bogus", true, true, false},
      {"\xff", true, true, false},  // not UTF-8
      {"lumoxd=warn,debug", false, true, true},
      {"other=debug", false, false, true},
      {"lumoxd", true, true, false},
      {"OFF", false, false, false},
      {"error,lumoxd=INFO", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(Level::info, "lumoxd"), c.info_lumoxd);
    EXPECT_EQ(f.enabled(Level::warn, "lumoxd"), c.warn_lumoxd);
    EXPECT_EQ(f.enabled(Level::debug, "other"), c.debug_other);
  }
}

// lumoxd::chat follows its own error directive rather than lumoxd's info. "curl" matches no named
// target and so falls to the bare warn, which shuts out info.
TEST(LogFilter, LetsTheMostSpecificTargetDecide) {
  Filter f = *Filter::parse("warn,lumoxd=info,lumoxd::chat=error");
  EXPECT_TRUE(f.enabled(Level::info, "lumoxd"));
  EXPECT_FALSE(f.enabled(Level::warn, "lumoxd::chat"));
  EXPECT_TRUE(f.enabled(Level::error, "lumoxd::chat"));
  EXPECT_FALSE(f.enabled(Level::info, "curl"));
}

// The level is right-aligned to five columns (" INFO", "ERROR"). The time is UTC with six
// fractional digits and a trailing Z. Fields follow the message as key=value. With color on, the
// level and the time are each wrapped in ANSI escape sequences, and the rest is unchanged.
TEST(LogLine, WritesTimeLevelTargetMessageAndFields) {
  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1738314902) + microseconds(123456));
  EXPECT_EQ(
      lumox::log::format_line(when, Level::info, "lumoxd", "lumoxd listening", {{"addr", "127.0.0.1:47821"}}, false),
      "2025-01-31T09:15:02.123456Z  INFO lumoxd: lumoxd listening addr=127.0.0.1:47821\n");
  EXPECT_EQ(lumox::log::format_line(when, Level::error, "lumoxd", "accept error: x", {}, false),
            "2025-01-31T09:15:02.123456Z ERROR lumoxd: accept error: x\n");
  std::string colored = lumox::log::format_line(when, Level::warn, "lumoxd", "m", {{"a", "b"}}, true);
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m"), std::string::npos);
}

// Color stays on when the variable is unset, empty or not valid UTF-8. Any other value turns it
// off, even "0".
TEST(LogColor, TurnsOffOnlyForANonEmptyUtf8NoColor) {
  EXPECT_TRUE(lumox::log::color_from_env_value(nullptr));
  EXPECT_TRUE(lumox::log::color_from_env_value(""));
  EXPECT_TRUE(lumox::log::color_from_env_value("\xff"));
  EXPECT_FALSE(lumox::log::color_from_env_value("1"));
  EXPECT_FALSE(lumox::log::color_from_env_value("0"));
}

}  // namespace
