/*
 * Parses and orders semantic versions. parse_semver first peels off build metadata after the first
 * '+', then pre-release identifiers after the first '-', and then requires exactly three numeric
 * core parts. compare ranks the parsed values and never looks at build metadata.
 */
#include "lib/updater/semver.hpp"

#include <charconv>

namespace lumox::desktop::updater {
namespace {

// Empty text is not a number, so an empty identifier such as the middle one in "1.0.0-rc..1" is
// rejected.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// "0" is allowed but "01" is refused. from_chars fails past 2^64-1, so an oversized part makes the
// version invalid.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part. The digit and
// identifier checks then reject these.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

lumox::Result<SemVer> parse_semver(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return lumox::fail("invalid version: " + original); };
  // Only one leading 'v' is dropped; "vv1.0.0" fails on the core parts.
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // The '+' is found first, so a dash inside build metadata, as in "1.0.0+build-5", is not read as
  // a pre-release. Build identifiers may keep leading zeros.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto id : split(v.build, '.'))
      if (!identifier_chars(id)) return invalid();
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later dashes belong to identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Leading zeros are refused only in all-digit identifiers: "rc.01" fails, "01a" passes.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return invalid();
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // "10" vs "9": sizes 2 and 1 decide without comparing characters, so "10" ranks higher.
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, more identifiers wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace lumox::desktop::updater
