/*
 * Tests the desktop log module: strict parsing of filter directives, the NO_COLOR rule, the layout
 * of one written line, refusal of a second process-wide logger, and GLib messages routed into the
 * same logger and filter. Output is captured through spdlog ostream sinks and compared as text.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "lib/log/log.hpp"

namespace lg = lumox::desktop::log;
using lg::Level;

TEST(LogFilter, DirectivesParseStrictlyAndOneBadOneDiscardsTheWholeValue) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {nullptr, Level::Info, "lumox_desktop_lib", true},
      {nullptr, Level::Debug, "lumox_desktop_lib", false},
      {nullptr, Level::Warn, "Gtk", true},
      {"debug", Level::Debug, "anything", true},
      {"lumox_desktop_lib=debug", Level::Debug, "lumox_desktop_lib", true},
      {"lumox_desktop_lib=debug", Level::Error, "Gtk", false},
      {"warn,lumox_desktop_lib=trace", Level::Trace, "lumox_desktop_lib", true},
      {"warn,lumox_desktop_lib=trace", Level::Info, "WebKit", false},
      {"Gtk=off,info", Level::Error, "Gtk", false},
      {"lumox_desktop_lib", Level::Trace, "lumox_desktop_lib", true},
      // One malformed directive: the whole value is ignored and "info" holds.
      {"debug,lumox_desktop_lib=loud", Level::Debug, "lumox_desktop_lib", false},
      {"debug,lumox_desktop_lib=loud", Level::Info, "lumox_desktop_lib", true},
      {"=debug", Level::Info, "x", true},
      {"a b=debug", Level::Debug, "a b", false},
      {"\xff", Level::Info, "x", true},
  };
  // Each row parses its value afresh and asks whether that level and target pass. By default Info
  // passes for the library and Warn for Gtk. A bare level covers every target, and target=level or
  // a bare target overrides it. An empty target, a space or invalid bytes discard the whole value.
  for (const auto& c : cases) {
    auto f = lg::filter_from(c.value);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.value ? c.value : "(unset)") << " level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogColour, OnlyANonEmptyNoColorTurnsColourOff) {
  EXPECT_TRUE(lg::colour_from(nullptr));
  EXPECT_TRUE(lg::colour_from(""));
  EXPECT_FALSE(lg::colour_from("1"));
  EXPECT_FALSE(lg::colour_from("no"));
}

namespace {
// Writes one line through its own Logger at the info filter into a string, flushing so the whole
// line is in the returned text.
std::string line_of(bool colour, Level level, std::string_view target, std::string_view msg) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  lg::Logger logger(lg::Filter::info(), colour, sink);
  logger.write(level, target, msg);
  logger.flush();
  return out.str();
}
}  // namespace

// WARN is padded to five characters, hence two spaces after the UTC time with microseconds; with
// colour off no escape byte may appear.
TEST(LogLine, CarriesUtcTimeLevelTargetAndMessage) {
  auto line = line_of(false, Level::Warn, lg::kTarget, "hello there");
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      line,
      testing::internal::RE(
          "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  WARN lumox_desktop_lib: hello there\n$")))
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, FilteredLevelsWriteNothing) { EXPECT_EQ(line_of(false, Level::Debug, lg::kTarget, "quiet"), ""); }

// The first install holds for the rest of the process, so the second call is refused with a
// message.
TEST(LogInstall, ASecondProcessWideLoggerIsRefused) {
  auto first = lg::install(lg::Filter::info(), false);
  ASSERT_TRUE(first.ok());
  auto second = lg::install(lg::Filter::info(), false);
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(second.error().message.empty());
}

namespace {
// Runs in the death-test child: logs three GLib messages through the bridge to stderr, flushes,
// then leaves with _Exit so no destructor or exit handler adds output.
[[noreturn]] void log_through_glib(const char* filter) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr, true);
  (void)lg::install(std::make_shared<lg::Logger>(*lg::Filter::parse(filter), false, sink));
  (void)lg::install_glib_bridge();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "bridged %d", 7);
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "from webkit");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "gtk debug");
  lg::flush();
  std::_Exit(0);
}
}  // namespace

TEST(LogGlibBridgeDeathTest, GlibMessagesReachTheSameLoggerUnderTheSameFilterWithTheirDomainAsTarget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under info the Gtk debug line is dropped, and a GLib message level becomes INFO; adding
  // Gtk=error drops the Gtk warning too, leaving only WebKit's line.
  EXPECT_EXIT(log_through_glib("info"), testing::ExitedWithCode(0),
              "Z  WARN Gtk: bridged 7\n.*Z  INFO WebKit: from webkit\n$");
  EXPECT_EXIT(log_through_glib("info,Gtk=error"), testing::ExitedWithCode(0), "^[^\n]*Z  INFO WebKit: from webkit\n$");
}
