// The daemon's structured logger: one line per event on standard output, written as it happens:
// '2025-01-31T09:15:02.123456Z  INFO lumoxd: message name=value'. Until `install` is called,
// events are dropped.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "main/log/filter.hpp"

namespace lumox::log {

struct Field {
  std::string_view name;
  std::string value;
};

// Makes the logger the process-wide one. Call once, before other threads log.
void install(Filter filter, bool color);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Events of the daemon's own code, target "lumoxd".
inline constexpr std::string_view kTarget = "lumoxd";
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::debug, kTarget, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::info, kTarget, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::warn, kTarget, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::error, kTarget, m, f); }

// One line, with its line feed.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);

// NO_COLOR switches colour off only when set to non-empty valid UTF-8 text.
bool color_from_env_value(const char* no_color);

}  // namespace lumox::log
