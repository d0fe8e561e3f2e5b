// In-process benchmarks (b) and (c), our side, in the same form as bolt_bench.py and
// bolt_bench.js:
//
//   bolt_bench queries N REPS WARMUP   N sequential auto-commit `RETURN $i AS n` on one driver
//   bolt_bench stream ROWS REPS WARMUP one query streaming ROWS rows of five columns (the row
//                                      count a parameter), every value read
//
// Each variant first runs WARMUP queries (queries) or one stream of WARMUP rows (stream)
// untimed, then REPS timed repetitions. Variants:
//   sync          bolt::SyncDriver, SyncSession::run (the hook's path)
//   async         bolt::Driver::run on one io_context (the server's path)
//   sync-stream   SyncSession::stream, records read one by one   } (stream only, when the
//   async-stream  Driver::stream, Cursor::next                   }  library offers them)
// Prints, per timed repetition, "SAMPLE <bench> <variant> <wall s> <process CPU s>"; per
// variant "CHECK <bench> <variant> <checksum>" so that the languages can be seen to read the
// same values; at the end "RSS <peak resident kB>". BOLT_BENCH_URI and BOLT_BENCH_PASSWORD
// name the server (user neo4j).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/bolt/driver.h"
#include "lib/bolt/sync_driver.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "RETURN $i AS n";
constexpr const char* kStreamQuery =
    "UNWIND range(1, $rows) AS i RETURN i, i*2 AS b, toString(i) AS c, i % 7 = 0 AS d, toFloat(i)/3 AS e";

// The streaming interfaces, where the library has them.
template <class Session>
concept SyncStreaming = requires(Session& s, const bolt::Map& m) {
  { s.stream(std::string_view{}, m, std::int64_t{1000}).value().next_values() };
};
template <class D>
concept AsyncStreaming = requires(D& d) { d.stream(std::string{}, bolt::Map{}, bolt::QueryConfig{}); };

[[noreturn]] void fail(const char* what, const bolt::Error& e) {
  std::fprintf(stderr, "bolt_bench: %s: %s\n", what, e.text().c_str());
  std::exit(1);
}

bolt::Map rows_parameter(long rows) {
  bolt::Map m;
  m.set("rows", bolt::Value(rows));
  return m;
}

// What a stream's values add up to; every value of every row goes into it.
struct StreamSum {
  std::int64_t rows = 0, a = 0, b = 0, c_bytes = 0, d_true = 0;
  double e = 0;

  void add(const bolt::List& r) {
    ++rows;
    a += *r.at(0).get_if<std::int64_t>();
    b += *r.at(1).get_if<std::int64_t>();
    c_bytes += static_cast<std::int64_t>(r.at(2).get_if<std::string>()->size());
    d_true += *r.at(3).get_if<bool>() ? 1 : 0;
    e += *r.at(4).get_if<double>();
  }
  void print(const char* variant) const {
    std::printf("CHECK stream %s rows=%" PRId64 " a=%" PRId64 " b=%" PRId64 " c=%" PRId64 " d=%" PRId64 " e=%.6e\n",
                variant, rows, a, b, c_bytes, d_true, e);
  }
};

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Times one repetition: wall clock and this process's CPU time.
struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  void sample(const char* bench, const char* variant) const {
    std::printf("SAMPLE %s %s %.6f %.6f\n", bench, variant, std::chrono::duration<double>(Clock::now() - wall).count(),
                cpu_seconds() - cpu);
    std::fflush(stdout);
  }
};

// --- sync: bolt::SyncDriver -------------------------------------------------------------

std::int64_t sync_queries(bolt::SyncSession& session, long n) {
  std::int64_t total = 0;
  bolt::Map parameters;
  for (long i = 0; i < n; ++i) {
    parameters.set("i", bolt::Value(i));
    auto r = session.run(kQuery, parameters);
    if (!r.ok()) fail("query", r.error());
    total += *r->records().at(0).at(0).get_if<std::int64_t>();
  }
  return total;
}

StreamSum sync_stream(bolt::SyncSession& session, long rows) {
  StreamSum sum;
  auto r = session.run(kStreamQuery, rows_parameter(rows));
  if (!r.ok()) fail("stream", r.error());
  for (const auto& record : r->records()) sum.add(record);
  return sum;
}

template <class Session>
StreamSum sync_cursor(Session& session, long rows) {
  StreamSum sum;
  auto s = session.stream(kStreamQuery, rows_parameter(rows), 1000);
  if (!s.ok()) fail("stream", s.error());
  for (;;) {
    auto record = s->next_values();
    if (!record.ok()) fail("stream", record.error());
    if (!record.value()) break;
    sum.add(*record.value());
  }
  return sum;
}

template <class F>
void stream_variant(const char* variant, long rows, int reps, long warmup, F&& one) {
  if (warmup > 0) one(warmup);
  StreamSum sum;
  for (int k = 0; k < reps; ++k) {
    Timer t;
    sum = one(rows);
    t.sample("stream", variant);
  }
  sum.print(variant);
}

template <class Session>
void sync_stream_variants(Session& session, long rows, int reps, long warmup) {
  stream_variant("sync", rows, reps, warmup, [&](long n) { return sync_stream(session, n); });
  if constexpr (SyncStreaming<Session>)
    stream_variant("sync-stream", rows, reps, warmup, [&](long n) { return sync_cursor(session, n); });
}

void run_sync(const char* uri, const char* password, bool stream, long n, int reps, long warmup) {
  auto driver = bolt::SyncDriver::create(uri, bolt::Auth{"neo4j", password});
  if (!driver.ok()) fail("driver", driver.error());
  if (auto s = driver->verify_connectivity(); !s) fail("connect", s.error());
  auto session = driver->session("neo4j");
  if (!stream) {
    sync_queries(session, warmup);
    std::int64_t total = 0;
    for (int k = 0; k < reps; ++k) {
      Timer t;
      total = sync_queries(session, n);
      t.sample("queries", "sync");
    }
    std::printf("CHECK queries sync n=%ld total=%" PRId64 "\n", n, total);
  } else {
    sync_stream_variants(session, n, reps, warmup);
  }
  driver->close();
}

// --- async: bolt::Driver ----------------------------------------------------------------

asio::awaitable<std::int64_t> async_queries(bolt::Driver& driver, long n) {
  std::int64_t total = 0;
  for (long i = 0; i < n; ++i) {
    // Arguments built outside the co_await: GCC 12 rejects braced lists and string literals
    // as temporaries there.
    bolt::Map parameters;
    parameters.set("i", bolt::Value(i));
    std::string query = kQuery, database = "neo4j";
    auto r = co_await driver.run(std::move(query), std::move(parameters), std::move(database));
    if (!r.ok()) fail("query", r.error());
    total += *r->records.at(0).at(0).get_if<std::int64_t>();
  }
  co_return total;
}

asio::awaitable<StreamSum> async_stream(bolt::Driver& driver, long rows) {
  StreamSum sum;
  std::string query = kStreamQuery, database = "neo4j";
  auto r = co_await driver.run(std::move(query), rows_parameter(rows), std::move(database));
  if (!r.ok()) fail("stream", r.error());
  for (const auto& record : r->records) sum.add(record);
  co_return sum;
}

template <class D>
asio::awaitable<StreamSum> async_cursor(D& driver, long rows) {
  StreamSum sum;
  bolt::QueryConfig config;
  config.database = "neo4j";
  std::string query = kStreamQuery;
  auto c = co_await driver.stream(std::move(query), rows_parameter(rows), std::move(config));
  if (!c.ok()) fail("stream", c.error());
  for (;;) {
    auto record = co_await c->next();
    if (!record.ok()) fail("stream", record.error());
    if (!record.value()) break;
    sum.add(*record.value());
  }
  co_return sum;
}

template <class F>
asio::awaitable<void> async_stream_variant(const char* variant, long rows, int reps, long warmup, F one) {
  if (warmup > 0) co_await one(warmup);
  StreamSum sum;
  for (int k = 0; k < reps; ++k) {
    Timer t;
    sum = co_await one(rows);
    t.sample("stream", variant);
  }
  sum.print(variant);
}

template <class D>
asio::awaitable<void> async_stream_variants(D& driver, long rows, int reps, long warmup) {
  co_await async_stream_variant("async", rows, reps, warmup, [&](long n) { return async_stream(driver, n); });
  if constexpr (AsyncStreaming<D>)
    co_await async_stream_variant("async-stream", rows, reps, warmup, [&](long n) { return async_cursor(driver, n); });
}

asio::awaitable<void> async_main(bolt::Driver& driver, bool stream, long n, int reps, long warmup) {
  if (auto s = co_await driver.verify_connectivity(); !s) fail("connect", s.error());
  if (!stream) {
    co_await async_queries(driver, warmup);
    std::int64_t total = 0;
    for (int k = 0; k < reps; ++k) {
      Timer t;
      total = co_await async_queries(driver, n);
      t.sample("queries", "async");
    }
    std::printf("CHECK queries async n=%ld total=%" PRId64 "\n", n, total);
  } else {
    co_await async_stream_variants(driver, n, reps, warmup);
  }
  co_await driver.close();
}

void run_async(const char* uri, const char* password, bool stream, long n, int reps, long warmup) {
  asio::io_context io{1};
  auto driver = bolt::Driver::create(io.get_executor(), uri, bolt::Auth{"neo4j", password});
  if (!driver.ok()) fail("driver", driver.error());
  asio::co_spawn(io, async_main(*driver.value(), stream, n, reps, warmup), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  const char* uri = std::getenv("BOLT_BENCH_URI");
  const char* password = std::getenv("BOLT_BENCH_PASSWORD");
  if (argc != 5 || !uri || !password || (std::strcmp(argv[1], "queries") && std::strcmp(argv[1], "stream"))) {
    std::fprintf(stderr, "usage: bolt_bench queries|stream N REPS WARMUP (BOLT_BENCH_URI, BOLT_BENCH_PASSWORD set)\n");
    return 2;
  }
  const bool stream = std::strcmp(argv[1], "stream") == 0;
  const long n = std::atol(argv[2]);
  const int reps = std::atoi(argv[3]);
  const long warmup = std::atol(argv[4]);
  run_sync(uri, password, stream, n, reps, warmup);
  run_async(uri, password, stream, n, reps, warmup);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("RSS %ld\n", usage.ru_maxrss);
  return 0;
}
