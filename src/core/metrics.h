// SyncMetrics: the timing and size counters of one prompt-driven sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/json/json.h"

namespace velmaris::core {

struct SyncMetrics {
  double neo4j_query_ms = 0;  // the whole search call, embedding and fallbacks included
  double embedding_ms = 0;
  std::int64_t files_written = 0;
  std::int64_t files_deleted = 0;
  std::int64_t total_bytes_written = 0;
  std::int64_t total_bytes_deleted = 0;
  double write_time_ms = 0;
  double delete_time_ms = 0;
  double total_time_ms = 0;
  double scan_time_ms = 0;
  std::int64_t scan_findings = 0;
  std::int64_t scan_blocked = 0;
  std::int64_t scan_warned = 0;

  void reset() { *this = SyncMetrics{}; }

  // {"neo4j_query_ms", "embedding_ms", "files_written", "files_deleted", "bytes_written",
  // "bytes_deleted", "write_time_ms", "delete_time_ms", "total_time_ms"} and, only when
  // scan_time_ms > 0, "scan_time_ms", "scan_findings", "scan_blocked", "scan_warned".
  // Milliseconds rounded to two places (always floats), counts as integers.
  json::Value to_dict() const;

  // "Metrics: total=123ms, query=100ms, write=3 files", with the optional items
  // embedding, deleted, scan, blocked and warned when they apply.
  std::string summary() const;
};

// Milliseconds on the monotonic clock since `start`, fractional.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmaris::core
