/*
 * Wraps the shared LogFilter: both factories forward to it, and enabled converts Level to LogLevel
 * by its numeric value.
 */
#include "main/log/filter.hpp"

namespace lumox::log {

std::optional<Filter> Filter::parse(std::string_view text) {
  auto parsed = LogFilter::parse(text);
  if (!parsed) return std::nullopt;
  return Filter(std::move(*parsed));
}

Filter Filter::from_env_value(const char* value) { return Filter(LogFilter::from_value(value)); }

bool Filter::enabled(Level level, std::string_view target) const {
  return directives_.enabled(static_cast<LogLevel>(level), target);
}

}  // namespace lumox::log
