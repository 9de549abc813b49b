/*
 * Finds out whether a command-line tool can be found and reads its version. which decides whether
 * the tool is present; the tool is then run with --version, and the first line of its captured
 * output, trimmed, is the version. Both runs get the same time limit.
 */
#include "main/tools/probe.hpp"

#include <cstdlib>

#include "db/text.hpp"
#include "lumox/utf8.hpp"
#include "main/process/child.hpp"

namespace lumox::tools {

std::optional<std::string> version_from_output(std::string_view out) {
  if (!lumox::is_valid_utf8(out)) return std::nullopt;
  std::string_view line = out.substr(0, out.find('\n'));
  // The carriage return is dropped only when a newline followed the line, so "v1.2\r\n" gives
  // "v1.2".
  if (line.size() < out.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string trimmed(db::trim_unicode_whitespace(line));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Slashes, a leading dash and NUL bytes are refused, so the name can only be looked up as a
// program, never as a path or an option; an empty name passes.
bool is_plain_program_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && (name.empty() || name.front() != '-') &&
         name.find('\0') == std::string_view::npos;
}

std::chrono::milliseconds probe_time_limit() {
#ifdef LUMOX_TEST_SEAMS
  if (const char* v = std::getenv("LUMOX_TEST_PROBE_LIMIT_MS"); v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    // Only a whole positive decimal is taken; "0" or "50ms" fall back to kProbeTimeLimit.
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kProbeTimeLimit;
}

Probe probe_tool(const std::string& name) {
  const auto limit = probe_time_limit();
  process::Command which;
  which.argv = {"which", name};
  which.out = process::Output::discard;
  which.err = process::Output::discard;
  which.time_limit = limit;
  auto found = process::run(which);
  if (!found.ok() || !found->succeeded()) return {false, std::nullopt};

  process::Command version;
  version.argv = {name, "--version"};
  version.out = process::Output::capture;
  version.err = process::Output::discard;
  version.time_limit = limit;
  auto ran = process::run(version);
  // A tool that which found but that failed to run or timed out is still reported installed, only
  // without a version. A non-zero exit still has its output read.
  if (!ran.ok() || ran->how == process::Finished::How::timed_out) return {true, std::nullopt};
  return {true, version_from_output(ran->out)};
}

}  // namespace lumox::tools
