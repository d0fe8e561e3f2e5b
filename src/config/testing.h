// Test helpers of the config tests: log capture, and the shared temporary folders.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "lib/testing/testing.h"

namespace velmaris::config::testing {

struct LogLine {
  vlog::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << vlog::level_name(line.level) << ": " << line.message;
}

// Records every record of one logger, at debug and above, while it lives; then restores
// the sink and the logger's own threshold.
class LogCapture {
 public:
  explicit LogCapture(std::string logger, std::optional<vlog::Level> threshold = vlog::Level::debug)
      : logger_(std::move(logger)), saved_level_(vlog::get(logger_).level()) {
    if (threshold) vlog::get(logger_).set_level(threshold);
    saved_sink_ = vlog::set_sink([this](const vlog::Record& r) {
      if (r.logger != logger_) return;
      const std::lock_guard lock(mutex_);  // records may come from several threads
      lines_.push_back({r.level, std::string(r.message)});
    });
  }
  ~LogCapture() {
    vlog::set_sink(std::move(saved_sink_));
    vlog::get(logger_).set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Read once the logging threads are done.
  const std::vector<LogLine>& lines() const { return lines_; }

 private:
  std::string logger_;
  std::optional<vlog::Level> saved_level_;
  vlog::Sink saved_sink_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// The shared temporary folder (lib/testing).
using TempDir = vtest::TempDir;

}  // namespace velmaris::config::testing
