/*
 * Pins the exact text of both records: the key order and rounding of to_dict as dumped, and which
 * items each summary shows. The expected strings are the contract, so any change of key, order or
 * decimal places in metrics.cc must change them too.
 */
#include "src/core/metrics.h"

#include <gtest/gtest.h>

namespace velmaris::core {
namespace {

TEST(SyncMetrics, ToDictRoundsAndOrdersKeys) {
  SyncMetrics m;
  EXPECT_EQ(json::dumps(m.to_dict()),
            R"({"neo4j_query_ms": 0.0, "embedding_ms": 0.0, "files_written": 0, "files_deleted": 0, )"
            R"("bytes_written": 0, "bytes_deleted": 0, "write_time_ms": 0.0, "delete_time_ms": 0.0, )"
            R"("total_time_ms": 0.0})");
  // Doubles hold these decimals inexactly, so two-place rounding follows the stored value, not the
  // written one.
  m.neo4j_query_ms = 12.345;  // stored just above 12.345: 12.35
  m.embedding_ms = 2.675;     // stored just below 2.675: 2.67, as Python rounds
  m.files_written = 3;
  m.files_deleted = 1;
  m.total_bytes_written = 1200;
  m.total_bytes_deleted = 40;
  // 1.005 is stored just below itself, giving 1.0; 0.125 is exact, and the tie goes to the even
  // 0.12.
  m.write_time_ms = 1.005;
  m.delete_time_ms = 0.125;
  m.total_time_ms = 100;
  EXPECT_EQ(json::dumps(m.to_dict()),
            R"({"neo4j_query_ms": 12.35, "embedding_ms": 2.67, "files_written": 3, "files_deleted": 1, )"
            R"("bytes_written": 1200, "bytes_deleted": 40, "write_time_ms": 1.0, "delete_time_ms": 0.12, )"
            R"("total_time_ms": 100.0})");
  m.scan_time_ms = 4.444;
  m.scan_findings = 2;
  m.scan_blocked = 1;
  m.scan_warned = 0;
  const std::string with_scan = json::dumps(m.to_dict());
  // Only the tail is matched: the scan keys must follow total_time_ms in this order, with
  // scan_warned written even when it is 0.
  EXPECT_NE(with_scan.find(R"("total_time_ms": 100.0, "scan_time_ms": 4.44, "scan_findings": 2, )"
                           R"("scan_blocked": 1, "scan_warned": 0})"),
            std::string::npos)
      << with_scan;
}

TEST(SyncMetrics, SummaryItems) {
  struct Case {
    const char* name;
    SyncMetrics metrics;
    const char* expected;
  };
  auto make = [](auto&& edit) {
    SyncMetrics m;
    edit(m);
    return m;
  };
  const Case cases[] = {
      {"example run", make([](SyncMetrics& m) {
         m.total_time_ms = 123.4;
         m.neo4j_query_ms = 100.2;
         m.files_written = 3;
       }),
       "Metrics: total=123ms, query=100ms, write=3 files"},
      {"all zero", SyncMetrics{}, "Metrics: total=0ms, query=0ms, write=0 files"},
      {"embedding, deletions, scan with blocked and warned", make([](SyncMetrics& m) {
         // The other durations also round to whole milliseconds: 0.4 gives 0, 3.5 gives 4 and 10.6
         // gives 11.
         m.total_time_ms = 2.5;  // ties round to even
         m.embedding_ms = 0.4;
         m.neo4j_query_ms = 3.5;
         m.files_written = 2;
         m.files_deleted = 4;
         m.scan_time_ms = 10.6;
         m.scan_blocked = 1;
         m.scan_warned = 2;
       }),
       "Metrics: total=2ms, embedding=0ms, query=4ms, write=2 files, deleted=4 files, scan=11ms, "
       "blocked=1, warned=2"},
      {"blocked counts need a scan that ran", make([](SyncMetrics& m) {
         m.scan_blocked = 1;
         m.scan_warned = 1;
       }),
       "Metrics: total=0ms, query=0ms, write=0 files"},
  };
  // The case name goes into the failure message, so a failure names its row.
  for (const Case& c : cases) EXPECT_EQ(c.metrics.summary(), c.expected) << c.name;
}

TEST(ServerSyncMetrics, DictAndSummary) {
  ServerSyncMetrics m;
  EXPECT_EQ(json::dumps(m.to_dict()),
            R"({"neo4j_query_ms": 0.0, "files_written": 0, "files_deleted": 0, "bytes_written": 0, )"
            R"("bytes_deleted": 0, "write_time_ms": 0.0, "delete_time_ms": 0.0, "total_time_ms": 0.0})");
  EXPECT_EQ(m.summary(), "Metrics: query=0.0ms, write=0 files/0B in 0.0ms, delete=0 files/0B in 0.0ms, total=0.0ms");
  m.neo4j_query_ms = 12.345;
  m.files_written = 2;
  m.total_bytes_written = 1000 + 534;
  // to_dict keeps 0.25 while the summary shows 0.2; likewise 12.345 shows as 12.3, 1.96 as 2.0 and
  // 1234.56 as 1234.6.
  m.write_time_ms = 0.25;  // one decimal, ties to even: 0.2
  m.files_deleted = 1;
  m.total_bytes_deleted = 40;
  m.delete_time_ms = 1.96;
  m.total_time_ms = 1234.56;
  EXPECT_EQ(m.summary(),
            "Metrics: query=12.3ms, write=2 files/1534B in 0.2ms, delete=1 files/40B in 2.0ms, total=1234.6ms");
  // The same values keep two places here: 12.345 becomes 12.35, while 0.25, 1.96 and 1234.56 pass
  // unchanged.
  EXPECT_EQ(json::dumps(m.to_dict()),
            R"({"neo4j_query_ms": 12.35, "files_written": 2, "files_deleted": 1, "bytes_written": 1534, )"
            R"("bytes_deleted": 40, "write_time_ms": 0.25, "delete_time_ms": 1.96, "total_time_ms": 1234.56})");
}

}  // namespace
}  // namespace velmaris::core
