// Semantic versions (semver.org 2.0.0) with their precedence rules, for the running version and
// the versions an update feed offers.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata; ignored for precedence

  std::string to_string() const;
};

// Parses "1.2.3", "1.2.3-rc.1+build.5"; a leading "v" is accepted, as feeds often write it.
lumox::Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a release outranks its pre-releases, then identifiers one by one.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool newer(const SemVer& candidate, const SemVer& current) { return compare(candidate, current) > 0; }

}  // namespace lumox::desktop::updater
