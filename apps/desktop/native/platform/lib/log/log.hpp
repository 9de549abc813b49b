// The desktop's logger: one process-wide logger with target-based filter directives from
// LUMOX_LOG, lines of time stamp, level, target and message on standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumox/log_filter.hpp"
#include "lumox/result.hpp"

namespace spdlog::sinks {
class sink;
}

namespace lumox::desktop::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The target of the desktop's own lines.
inline constexpr std::string_view kTarget = "lumox_desktop_lib";
inline constexpr const char* kFilterVariable = "LUMOX_LOG";

// The shared directive syntax (lumox/log_filter.hpp). A value without any directive leaves only
// errors on, as the structured logger's empty filter does.
class Filter {
 public:
  Filter() = default;  // enables nothing
  // Parses comma-separated directives strictly: one directive that does not parse discards the
  // whole value.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();

  // The most specific directive whose target is a prefix of `target` decides; without one,
  // nothing is enabled.
  bool enabled(Level level, std::string_view target) const;
  // The lowest level any directive enables (for a quick reject), or nullopt when none.
  std::optional<Level> lowest() const;

 private:
  explicit Filter(LogFilter directives);
  friend Filter filter_from(const char* value);
  LogFilter directives_;
};

// The filter from the variable's value (nullptr when unset): the parsed directives, or "info"
// when the value is unset, not valid UTF-8 or does not parse.
Filter filter_from(const char* value);
// Colour is on unless NO_COLOR holds a non-empty value.
bool colour_from(const char* no_color);

// A logger writing to one sink. Thread-safe.
class Logger {
 public:
  Logger(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink);
  ~Logger();
  bool enabled(Level level, std::string_view target) const;
  void write(Level level, std::string_view target, std::string_view message);
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the logger on standard output and installs it process-wide. Fails when a process-wide
// logger is already installed.
lumox::Result<void> install(Filter filter, bool colour);
// Installs a given logger process-wide (tests pass one with their own sink).
lumox::Result<void> install(std::shared_ptr<Logger> logger);
// Forwards GLib, GTK and WebKit messages into the process-wide logger, under the same filter,
// with the message's log domain as the target.
lumox::Result<void> install_glib_bridge();

bool enabled(Level level, std::string_view target = kTarget);
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... A>
void at(Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) write(level, kTarget, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(fmt::format_string<A...> f, A&&... args) {
  at(Level::Trace, f, std::forward<A>(args)...);
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
  at(Level::Debug, f, std::forward<A>(args)...);
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
  at(Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... args) {
  at(Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... args) {
  at(Level::Error, f, std::forward<A>(args)...);
}

}  // namespace lumox::desktop::log
