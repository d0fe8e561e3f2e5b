// Named loggers with thresholds, in the manner of Python's logging module.
//
// Loggers form a dotted hierarchy ("velmaris.core" is a child of "velmaris"); a logger
// without its own threshold takes its nearest ancestor's, and the root's at the top.
// A record at or above the effective threshold goes to the one process-wide sink.
// The default sink writes "{LEVEL}: {message}" lines to standard error; nothing is ever
// written to standard output. Not thread-safe while being configured; logging itself
// may be called from any thread.
//
// Cost: a logger caches its effective threshold, so a record below it costs two atomic
// loads and no allocation; nothing here runs at static-initialisation time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlog {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"; "Level" for any other value
// (format_record then writes "Level {n}", as Python does).
std::string_view level_name(Level level);

struct Record {
  std::string_view logger;
  Level level;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger& other) : name_(other.name_), level_(other.level_) {}
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // The logger's own threshold; nullopt means "inherit".
  void set_level(std::optional<Level> level);
  std::optional<Level> level() const { return level_; }
  // The own threshold, else the nearest ancestor's (by dotted name prefix among the
  // loggers made by get()), else the root's.
  Level effective_level() const;
  bool enabled(Level level) const { return level >= effective_level(); }

  void log(Level level, std::string_view message) const;
  void debug(std::string_view m) const { log(Level::debug, m); }
  void info(std::string_view m) const { log(Level::info, m); }
  void warning(std::string_view m) const { log(Level::warning, m); }
  void error(std::string_view m) const { log(Level::error, m); }
  void critical(std::string_view m) const { log(Level::critical, m); }

 private:
  std::string name_;
  std::optional<Level> level_;
  // (configuration generation << 32) | effective level; generation 0 never matches.
  mutable std::atomic<std::uint64_t> cached_{0};
};

// The logger of that name, created on first use; references stay valid for the process.
Logger& get(std::string_view name);

// The root threshold (warning until set, as in Python).
void set_root_level(Level level);
Level root_level();

// Replaces the process-wide sink; an empty function drops every record.
// Returns the previous sink so tests can restore it.
Sink set_sink(Sink sink);

// The default sink: "{LEVEL}: {message}\n" on standard error, one write per record.
void stderr_sink(const Record& record);

// The text stderr_sink writes for a record, line end included.
std::string format_record(const Record& record);

}  // namespace vlog
