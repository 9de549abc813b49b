/*
 * Turns a comma-separated filter text into directives, each a target prefix with a level, or no
 * level for "off", and decides whether a message of one level and target is shown. parse rejects
 * the whole text when any one piece is bad. from_value falls back to a single info directive for a
 * missing, non-UTF-8 or unparsable value. enabled lets the directive with the longest matching
 * target decide, and lowest gives the most verbose level that any directive enables.
 */
#include "lumox/log_filter.hpp"

#include <algorithm>

#include "lumox/utf8.hpp"

namespace lumox {

namespace {

// A level name; `off` is set for "off", which names no level.
std::optional<LogLevel> parse_level(std::string_view s, bool& off) {
  // Only ASCII letters are folded, so "WARN" matches while other spellings fail.
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  off = lower == "off";
  if (lower == "trace") return LogLevel::trace;
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warn") return LogLevel::warn;
  if (lower == "error") return LogLevel::error;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  // The <= lets a text ending in a comma yield one last empty piece, which the empty check below
  // skips.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    bool off = false;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare level or "off" gets an empty target, which matches every target; a bare valid
      // target enables every level from trace up.
      if (auto level = parse_level(piece, off); level || off) {
        f.directives_.push_back({"", level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), LogLevel::trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = piece.substr(0, eq);
      auto level = parse_level(piece.substr(eq + 1), off);
      if (!valid_target(target) || (!level && !off)) return std::nullopt;
      f.directives_.push_back({std::string(target), level});
    }
  }
  return f;
}

LogFilter LogFilter::info() {
  LogFilter f;
  f.directives_.push_back({"", LogLevel::info});
  return f;
}

LogFilter LogFilter::from_value(const char* value) {
  if (value == nullptr) return info();
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return info();
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : info();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const LogDirective& d : directives_) {
    // This is a plain prefix test, so "lumoxd" also covers "lumoxd::chat"; among targets of equal
    // length the later directive wins through >=.
    const bool applies = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    if (applies && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && best->level && static_cast<int>(level) >= static_cast<int>(*best->level);
}

std::optional<LogLevel> LogFilter::lowest() const {
  std::optional<LogLevel> low;
  for (const LogDirective& d : directives_)
    if (d.level && (!low || static_cast<int>(*d.level) < static_cast<int>(*low))) low = d.level;
  return low;
}

}  // namespace lumox
