// SyncMetrics: the timing and size counters of one prompt-driven sync; ServerSyncMetrics: those
// of one sync_skills tool call.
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


  // {"neo4j_query_ms", "embedding_ms", "files_written", "files_deleted", "bytes_written",
  // "bytes_deleted", "write_time_ms", "delete_time_ms", "total_time_ms"} and, only when
  // scan_time_ms > 0, "scan_time_ms", "scan_findings", "scan_blocked", "scan_warned".
  // Milliseconds rounded to two places (always floats), counts as integers.
  json::Value to_dict() const;

  // "Metrics: total=123ms, query=100ms, write=3 files", with the optional items
  // embedding, deleted, scan, blocked and warned when they apply.
  std::string summary() const;
};

// The counters of one sync_skills tool call (the server's own record, reported to the client
// and stored in the index it saves). Every field starts at 0.
struct ServerSyncMetrics {
  double neo4j_query_ms = 0;  // the search query
  std::int64_t files_written = 0;
  std::int64_t files_deleted = 0;
  std::int64_t total_bytes_written = 0;  // UTF-8 length of the texts written
  std::int64_t total_bytes_deleted = 0;  // on-disk sizes of the files deleted
  double write_time_ms = 0;
  double delete_time_ms = 0;
  double total_time_ms = 0;  // from the start of the call to the moment it is taken


  // {"neo4j_query_ms", "files_written", "files_deleted", "bytes_written", "bytes_deleted",
  // "write_time_ms", "delete_time_ms", "total_time_ms"}: milliseconds rounded to two places
  // (always floats), counts as integers.
  json::Value to_dict() const;

  // "Metrics: query={q}ms, write={n} files/{bytes}B in {w}ms, delete={n} files/{bytes}B in
  // {d}ms, total={t}ms", every duration with exactly one decimal.
  std::string summary() const;
};

// Milliseconds on the monotonic clock since `start`, fractional.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmaris::core
