/*
 * Turns the two sync records into ordered JSON maps and one-line summaries. Both to_dict methods
 * write their keys in a fixed insertion order. They share put_file_work for the six file keys, so
 * both records list the file work the same way. Durations go through ms and counts stay integers.
 * The summaries differ: SyncMetrics prints whole milliseconds and leaves out items that are zero,
 * while ServerSyncMetrics prints every item with one decimal.
 */
#include "src/core/metrics.h"

#include <vector>

namespace velmaris::core {
namespace {

// Rounds the stored double as Python's round does, so 12.345 gives 12.35 but 2.675 gives 2.67. The
// result is always a float, so 0 is written as 0.0.
json::Value ms(double v) { return json::Value(json::py_round(v, 2)); }

// The file work's keys, the same in both records.
template <class Metrics>
void put_file_work(json::Value& d, const Metrics& m) {
  d["files_written"] = m.files_written;
  d["files_deleted"] = m.files_deleted;
  d["bytes_written"] = m.total_bytes_written;
  d["bytes_deleted"] = m.total_bytes_deleted;
  d["write_time_ms"] = ms(m.write_time_ms);
  d["delete_time_ms"] = ms(m.delete_time_ms);
}

}  // namespace

json::Value SyncMetrics::to_dict() const {
  json::Value d = json::Value::object();
  d["neo4j_query_ms"] = ms(neo4j_query_ms);
  d["embedding_ms"] = ms(embedding_ms);
  put_file_work(d, *this);
  d["total_time_ms"] = ms(total_time_ms);
  // The scan keys come as a group and only when a scan took time; counts set while scan_time_ms is
  // 0 are left out.
  if (scan_time_ms > 0) {
    d["scan_time_ms"] = ms(scan_time_ms);
    d["scan_findings"] = scan_findings;
    d["scan_blocked"] = scan_blocked;
    d["scan_warned"] = scan_warned;
  }
  return d;
}

std::string SyncMetrics::summary() const {
  // Formatting with no decimals rounds ties to even: 2.5 prints as 2 and 3.5 as 4.
  auto whole = [](double v) { return json::fixed(v, 0); };
  std::vector<std::string> parts;
  parts.push_back("total=" + whole(total_time_ms) + "ms");
  if (embedding_ms > 0) parts.push_back("embedding=" + whole(embedding_ms) + "ms");
  parts.push_back("query=" + whole(neo4j_query_ms) + "ms");
  parts.push_back("write=" + std::to_string(files_written) + " files");
  if (files_deleted > 0) parts.push_back("deleted=" + std::to_string(files_deleted) + " files");
  const bool scanned = scan_time_ms > 0;
  if (scanned) parts.push_back("scan=" + whole(scan_time_ms) + "ms");
  if (scanned && scan_blocked > 0) parts.push_back("blocked=" + std::to_string(scan_blocked));
  if (scanned && scan_warned > 0) parts.push_back("warned=" + std::to_string(scan_warned));
  std::string out = "Metrics: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

json::Value ServerSyncMetrics::to_dict() const {
  json::Value d = json::Value::object();
  d["neo4j_query_ms"] = ms(neo4j_query_ms);
  put_file_work(d, *this);
  d["total_time_ms"] = ms(total_time_ms);
  return d;
}

std::string ServerSyncMetrics::summary() const {
  auto tenths = [](double v) { return json::fixed(v, 1); };
  return "Metrics: query=" + tenths(neo4j_query_ms) + "ms, write=" + std::to_string(files_written) + " files/" +
         std::to_string(total_bytes_written) + "B in " + tenths(write_time_ms) + "ms, delete=" +
         std::to_string(files_deleted) + " files/" + std::to_string(total_bytes_deleted) + "B in " +
         tenths(delete_time_ms) + "ms, total=" + tenths(total_time_ms) + "ms";
}

}  // namespace velmaris::core
