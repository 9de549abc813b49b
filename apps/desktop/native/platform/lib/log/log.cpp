/*
 * Implements the process-wide logger declared in log.hpp. A Filter wraps the shared directives,
 * and a Logger checks it before handing each line to an spdlog logger made per target, all writing
 * to one sink with a UTC time stamp and a custom level column. install keeps the logger in a
 * static owner and publishes its raw pointer atomically. The free enabled, write and flush read
 * that pointer and do nothing until a logger is installed. install_glib_bridge routes GLib's
 * structured messages into write, with their domain as the target.
 */
#include "lib/log/log.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace lumox::desktop::log {
namespace {

// Levels outside the enum's five values fall back to info.
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Prints the level the way the daemon's lines do: upper case, right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The logger is owned here for the rest of the process and is never reset, so the raw pointer in
// g_logger stays valid for every reader without a lock.
std::shared_ptr<Logger>& global() {
  static std::shared_ptr<Logger> g;
  return g;
}
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_bridge{false};

}  // namespace

// A value with no directives becomes one directive for the empty target at error, so only errors
// pass, as the header promises.
Filter::Filter(LogFilter directives) : directives_(std::move(directives)) {
  if (directives_.empty()) directives_.add(LogDirective{"", LogLevel::error});
}

std::optional<Filter> Filter::parse(std::string_view text) {
  auto parsed = LogFilter::parse(text);
  if (!parsed) return std::nullopt;
  return Filter(std::move(*parsed));
}

Filter Filter::info() { return Filter(LogFilter::info()); }

bool Filter::enabled(Level level, std::string_view target) const {
  return directives_.enabled(static_cast<LogLevel>(level), target);
}

std::optional<Level> Filter::lowest() const {
  auto low = directives_.lowest();
  if (!low) return std::nullopt;
  return static_cast<Level>(*low);
}

Filter filter_from(const char* value) { return Filter(LogFilter::from_value(value)); }

bool colour_from(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

struct Logger::Impl {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> by_target;

  // The lock covers both lookup and creation, so two threads writing to a new target share one
  // spdlog logger. Loggers are never removed, so the returned reference stays valid.
  spdlog::logger& for_target(std::string_view target) {
    std::lock_guard lock(mu);
    auto it = by_target.find(std::string(target));
    if (it != by_target.end()) return *it->second;
    // spdlog prints the logger's name with %n: one logger per target, all on the same sink.
    auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
    // The Filter already decided in Logger::write, so spdlog's own level must pass everything.
    l->set_level(spdlog::level::trace);
    return *by_target.emplace(std::string(target), std::move(l)).first->second;
  }
};

Logger::Logger(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink)
    : impl_(std::make_unique<Impl>()) {
  impl_->filter = std::move(filter);
  if (!sink) {
    auto s = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
    sink = s;
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  // %^ and %$ mark the coloured range, which here is only the level column that LevelFlag prints
  // for '*'.
  formatter->set_pattern(colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::trace);
  impl_->sink = std::move(sink);
}

Logger::~Logger() = default;

bool Logger::enabled(Level level, std::string_view target) const { return impl_->filter.enabled(level, target); }

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  impl_->for_target(target).log(to_spd(level), "{}", message);
}

void Logger::flush() { impl_->sink->flush(); }

// The static mutex makes the check and the store one step, so two racing installs cannot both
// succeed. global() is set before g_logger publishes its pointer.
lumox::Result<void> install(std::shared_ptr<Logger> logger) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (g_logger.load()) return lumox::fail("a global default trace dispatcher has already been set");
  global() = std::move(logger);
  g_logger.store(global().get());
  return {};
}

lumox::Result<void> install(Filter filter, bool colour) {
  return install(std::make_shared<Logger>(std::move(filter), colour, nullptr));
}

namespace {

// Fields with a negative length are NUL-terminated strings. A MESSAGE field may instead carry an
// explicit length, which is used as given. Without a GLIB_DOMAIN field the target is "glib".
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0) {
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      else if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    } else if (key == "MESSAGE") {
      message = std::string_view(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
    }
  }
  // Anything not matched below, such as G_LOG_LEVEL_DEBUG, stays at Debug. ERROR and CRITICAL both
  // map to Error.
  Level l = Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) l = Level::Error;
  else if (level & G_LOG_LEVEL_WARNING) l = Level::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) l = Level::Info;
  write(l, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

lumox::Result<void> install_glib_bridge() {
  // exchange lets only the first caller set the writer, and every later call fails.
  if (g_bridge.exchange(true)) return lumox::fail("the GLib log bridge is already installed");
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  return {};
}

bool enabled(Level level, std::string_view target) {
  Logger* l = g_logger.load();
  return l && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = g_logger.load()) l->write(level, target, message);
}

void flush() {
  if (Logger* l = g_logger.load()) l->flush();
}

}  // namespace lumox::desktop::log
