#include "lib/log/log.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace vlog {
namespace {

// Everything mutable lives here, made on first use (no static constructors).
struct Registry {
  std::mutex mutex;  // guards `loggers`, every logger's own level, and `sink`
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  // Null while the default sink is in place.
  std::shared_ptr<const Sink> sink;
  bool sink_replaced = false;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers outlive statics
  return *instance;
}

// Raised on every configuration change; a logger's cached threshold is valid only for the
// generation it was computed in. Starts at 1 so that a fresh cache (0) never matches.
std::atomic<std::uint32_t> generation{1};
std::atomic<int> root_threshold{static_cast<int>(Level::warning)};

// The threshold `name` inherits: the nearest registered ancestor with a level of its own,
// else the root. Caller holds the registry mutex.
Level inherited_level(const Registry& reg, std::string_view name) {
  for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
    name = name.substr(0, dot);
    if (name.empty()) break;
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end() && it->second->level()) return *it->second->level();
  }
  return static_cast<Level>(root_threshold.load(std::memory_order_relaxed));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "Level";
}

void Logger::set_level(std::optional<Level> level) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  level_ = level;
  generation.fetch_add(1, std::memory_order_acq_rel);
}

Level Logger::effective_level() const {
  const std::uint64_t gen = generation.load(std::memory_order_acquire);
  const std::uint64_t cached = cached_.load(std::memory_order_relaxed);
  if ((cached >> 32) == gen) return static_cast<Level>(static_cast<std::uint32_t>(cached));

  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::uint64_t now = generation.load(std::memory_order_acquire);
  const Level level = level_ ? *level_ : inherited_level(reg, name_);
  cached_.store((now << 32) | static_cast<std::uint32_t>(level), std::memory_order_relaxed);
  return level;
}

void Logger::log(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  const Record record{name_, level, message};
  std::shared_ptr<const Sink> sink;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (!reg.sink_replaced) {
      sink = nullptr;
    } else if (!reg.sink) {
      return;  // records dropped
    } else {
      sink = reg.sink;
    }
  }
  // The sink runs outside the lock, so a sink may itself log or replace the sink.
  if (sink) {
    (*sink)(record);
  } else {
    stderr_sink(record);
  }
}

Logger& get(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it == reg.loggers.end()) {
    it = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_root_level(Level level) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  root_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

Level root_level() { return static_cast<Level>(root_threshold.load(std::memory_order_relaxed)); }

Sink set_sink(Sink sink) {
  Registry& reg = registry();
  std::shared_ptr<const Sink> previous;
  bool was_replaced = false;
  {
    std::lock_guard lock(reg.mutex);
    previous = std::move(reg.sink);
    was_replaced = reg.sink_replaced;
    reg.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    reg.sink_replaced = true;
  }
  if (!was_replaced) return stderr_sink;
  return previous ? *previous : Sink();
}

std::string format_record(const Record& record) {
  const std::string_view name = level_name(record.level);
  std::string line;
  if (name == "Level") {
    // Python names an unregistered level "Level {n}".
    line = "Level " + std::to_string(static_cast<int>(record.level));
  } else {
    line = name;
  }
  line.reserve(line.size() + 2 + record.message.size() + 1);
  line += ": ";
  line += record.message;
  line += '\n';
  return line;
}

void stderr_sink(const Record& record) {
  const std::string line = format_record(record);
  // One write() carries the whole record; the loop only resumes a partial or
  // interrupted write, which a pipe or a regular file does not do for short records.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: the record is lost, the program goes on
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vlog
