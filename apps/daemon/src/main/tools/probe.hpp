// Probing whether an agent tool is installed, and in which version.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumox::tools {

struct Probe {
  bool installed = false;
  std::optional<std::string> version;
};

// A program run by a probe that has not ended after this long is killed with its process group;
// a tool that hangs on `--version` then reads as installed without a version.
inline constexpr std::chrono::seconds kProbeTimeLimit{10};

// The limit in force: kProbeTimeLimit, or in a build with test seams LUMOX_TEST_PROBE_LIMIT_MS
// when set, so that a test of a tool that never ends need not wait ten seconds.
std::chrono::milliseconds probe_time_limit();

// `which NAME`, then `NAME --version`, each to its end or the time limit.
Probe probe_tool(const std::string& name);

// The version shown for a tool's `--version` output: the first line, without one carriage
// return before its line feed, trimmed of Unicode white space; none when the output is not
// UTF-8 or the line is empty.
std::optional<std::string> version_from_output(std::string_view out);

// A name that may be probed: no "/", no leading "-" (it would read as an option), no NUL.
bool is_plain_program_name(std::string_view name);

}  // namespace lumox::tools
