/*
 * Formats each log event into one finished line and hands it to a standard-output spdlog logger
 * whose formatter only copies the payload. install stores the filter, the colour choice and that
 * logger in a global that lives for the whole process. enabled and event read this global without
 * locking, so install must run before any other thread logs. The spdlog level is set to trace and
 * each line is logged at info, so the Filter alone decides what is written.
 */
#include "main/log/logger.hpp"

#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "lumox/utf8.hpp"

namespace lumox::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Lines arrive fully formatted; spdlog only serialises them onto standard output.
class PassThrough final : public spdlog::formatter {
 public:
  // Copies the payload verbatim and adds no timestamp, level or newline; format_line supplies all
  // three.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  // PassThrough holds no state, so a fresh instance serves as the clone.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PassThrough>(); }
};

struct Installed {
  Filter filter;
  bool color;
  std::shared_ptr<spdlog::logger> sink;
};

// Written once by `install` before other threads start, read-only afterwards.
Installed* g_logger = nullptr;

std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // Padded to five characters so that messages line up whatever the level.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative fraction.
  // For example, -1.5 s gives secs -1 and micros -500000, which become secs -2 and micros 500000,
  // so the printed fraction is never negative.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fills `tm` in UTC, matching the trailing Z. Its years count from 1900 and its months
  // from zero, hence the +1900 and +1 below.
  gmtime_r(&t, &tm);
  std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line;
  if (color) {
    line = fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, time, kReset, level_color(level), level_text(level), kReset,
                       kDim, target, kReset, message);
    // The field's name is italic, its '=' dim and its value plain.
    for (const Field& f : fields) line += fmt::format(" {}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
  } else {
    line = fmt::format("{} {} {}: {}", time, level_text(level), target, message);
    for (const Field& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  }
  line += '\n';
  return line;
}

// Colour stays on when NO_COLOR is unset, empty or not valid UTF-8; for example, NO_COLOR=1 turns
// it off.
bool color_from_env_value(const char* no_color) {
  return !(no_color != nullptr && *no_color != '\0' && lumox::is_valid_utf8(no_color));
}

void install(Filter filter, bool color) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("lumoxd", sink);
  logger->set_formatter(std::make_unique<PassThrough>());
  // Every level passes and every line is flushed, so a line reaches standard output as soon as it
  // is logged.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  g_logger = new Installed{std::move(filter), color, std::move(logger)};  // lives as long as the process
}

bool enabled(Level level, std::string_view target) { return g_logger && g_logger->filter.enabled(level, target); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields, g_logger->color);
  // The level given to spdlog has no effect: the Filter has already decided, and PassThrough
  // ignores it.
  g_logger->sink->log(spdlog::level::info, std::string_view(line));
}

}  // namespace lumox::log
