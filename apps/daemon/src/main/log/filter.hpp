// The log filter: comma-separated directives, each a bare level ("debug", every target), a
// target and a level ("lumoxd=warn"), or a bare target (every level of that target). The most
// specific directive whose target is a prefix of the event's target decides; without one, the
// bare level does; without that, the event is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // events at this level or more severe pass; 5 means off
  };
  std::vector<Directive> directives_;
};

}  // namespace lumox::log
