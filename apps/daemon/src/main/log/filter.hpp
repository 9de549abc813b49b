// The daemon's log filter: the shared directive syntax (lumox/log_filter.hpp), read from the
// log-filter variable. A value that is set but holds no directive lets nothing through.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "lumox/log_filter.hpp"

namespace lumox::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

class Filter {
 public:
  // Reads the value of the filter variable: unset or not UTF-8 gives "info"; one invalid
  // directive discards the whole value (also "info"); empty text or commas alone give a filter
  // that lets nothing through.
  static Filter from_env_value(const char* value);
  // Parses directives; nullopt when any directive is invalid.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  explicit Filter(LogFilter directives) : directives_(std::move(directives)) {}
  LogFilter directives_;
};

}  // namespace lumox::log
