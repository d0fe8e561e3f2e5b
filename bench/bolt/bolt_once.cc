// Whole-process benchmark (a), our side: create a driver, verify connectivity, run one small
// query, close. The address and password come from BOLT_BENCH_URI and BOLT_BENCH_PASSWORD
// (user neo4j). Exits 0 only when the query answered n = 1.
#include <cstdio>
#include <cstdlib>

#include "lib/bolt/sync_driver.h"

int main() {
  const char* uri = std::getenv("BOLT_BENCH_URI");
  const char* password = std::getenv("BOLT_BENCH_PASSWORD");
  if (!uri || !password) {
    std::fprintf(stderr, "bolt_once: set BOLT_BENCH_URI and BOLT_BENCH_PASSWORD\n");
    return 2;
  }
  auto driver = bolt::SyncDriver::create(uri, bolt::Auth{"neo4j", password});
  if (!driver.ok()) {
    std::fprintf(stderr, "bolt_once: %s\n", driver.error().text().c_str());
    return 1;
  }
  if (auto s = driver->verify_connectivity(); !s) {
    std::fprintf(stderr, "bolt_once: %s\n", s.error().text().c_str());
    return 1;
  }
  auto result = driver->session("neo4j").run("RETURN 1 AS n");
  if (!result.ok()) {
    std::fprintf(stderr, "bolt_once: %s\n", result.error().text().c_str());
    return 1;
  }
  const auto& records = result->records();
  const std::int64_t* n = records.size() == 1 && records[0].size() == 1 ? records[0][0].get_if<std::int64_t>() : nullptr;
  driver->close();
  if (!n || *n != 1) {
    std::fprintf(stderr, "bolt_once: unexpected answer\n");
    return 1;
  }
  return 0;
}
