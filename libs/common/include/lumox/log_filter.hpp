// Log-filter directives as both programs read them from their log-filter variable: comma-separated
// pieces, each a bare level ("debug": every target), a target and a level ("lumoxd=warn"), or a
// bare target (every level of that target). Levels are trace, debug, info, warn, error and off,
// in any case; targets are letters, digits and "_:-.".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumox {

enum class LogLevel { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct LogDirective {
  std::string target;             // empty: every target
  std::optional<LogLevel> level;  // events at this level or more severe pass; nullopt means off
};

class LogFilter {
 public:
  // Parses the directives strictly: nullopt when any piece is not a valid directive. Empty pieces
  // are skipped, so empty text or commas alone give a filter without directives.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter "info": every target at level info and above.
  static LogFilter info();
  // The filter of the variable's value (nullptr when unset): its directives, or "info" when the
  // value is unset, not valid UTF-8 or not every directive parses.
  static LogFilter from_value(const char* value);

  bool empty() const { return directives_.empty(); }
  void add(LogDirective directive) { directives_.push_back(std::move(directive)); }

  // The most specific directive whose target is a prefix of `target` decides (a later one for the
  // same target replaces an earlier one); without one, nothing is enabled.
  bool enabled(LogLevel level, std::string_view target) const;
  // The lowest level any directive enables, or nullopt when none does.
  std::optional<LogLevel> lowest() const;

 private:
  std::vector<LogDirective> directives_;
};

}  // namespace lumox
