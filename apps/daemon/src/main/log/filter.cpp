#include "main/log/filter.hpp"

#include <algorithm>
#include <cctype>

#include "main/http/router.hpp"

namespace lumox::log {

namespace {

constexpr int kOff = 5;

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), 0});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = piece.substr(0, eq);
      auto level = parse_level(piece.substr(eq + 1));
      if (!valid_target(target) || !level) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
  }
  return f;
}

Filter Filter::from_env_value(const char* value) {
  static const Filter info = *parse("info");
  if (value == nullptr || !lumox::http::is_valid_utf8(value)) return info;
  auto parsed = parse(value);
  return parsed ? *parsed : info;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    bool applies = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    // A later directive for the same target replaces an earlier one.
    if (applies && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && static_cast<int>(level) >= best->max_level && best->max_level != kOff;
}

}  // namespace lumox::log
