// Test helpers of the config tests: log capture and temporary directories.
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

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmaris-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` exactly (no line-end translation) to `name` under the directory.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmaris::config::testing
