// bolt::Driver: the asynchronous Neo4j client (Boost.Asio C++20 coroutines).
//
// One driver per process: created from a URI and basic authentication, not verified at
// creation. It keeps a pool of connections to the URI's address (up to max_pool_size in use;
// an acquisition waits up to acquisition_timeout for a free one; a connection older than
// max_lifetime is closed instead of reused, checked on acquire and release; a connection
// given back with a failure is RESET, one that is broken or not clean is closed).
//
// neo4j:// URIs send their routing context in HELLO and use the address given (no routing
// table yet), which serves a single instance.
//
// Threads: every operation must run on the driver's executor, which must not run handlers
// concurrently (an io_context run by one thread, or a strand). The driver must outlive its
// operations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/bolt/error.h"
#include "lib/bolt/protocol.h"
#include "lib/bolt/value.h"

namespace bolt {

struct DriverConfig {
  std::chrono::milliseconds connection_timeout{30000};  // bounds TCP, TLS and authentication
  std::chrono::milliseconds max_lifetime{3600000};
  std::size_t max_pool_size = 100;
  std::chrono::milliseconds acquisition_timeout{60000};
  std::chrono::milliseconds max_retry_time{30000};      // managed transactions retry this long
};

enum class Routing { write, read };

struct QueryConfig {
  std::string database;                   // "" = the server's default database
  Routing routing = Routing::write;       // read sends access mode "r", so the server refuses writes
  std::optional<double> timeout_seconds;  // transaction timeout
};

// A finished query: columns, records (values in column order) and the summary.
struct QueryResult {
  std::vector<std::string> keys;
  std::vector<List> records;
  Summary summary;

  // Each record as a map from column name to value, in column order.
  std::vector<Map> maps() const;
  // The same with every value in plain form; relationships find their endpoints among the
  // nodes of the whole result.
  std::vector<Map> plain_maps() const;
};

// How long to wait before running a managed transaction again after `error`, or nullopt
// when it must not run again: the error is not retryable (see Error::retryable; a lost
// connection counts unless COMMIT had been sent; refused authentication never does), or
// `elapsed` has reached `max_retry_time`. The delay is 1 s doubling per `attempt` (0 first),
// scaled by 1 + 0.2 * `jitter` (jitter in [-1, 1]).
std::optional<std::chrono::milliseconds> retry_delay(const Error& error, bool commit_sent, int attempt,
                                                     std::chrono::milliseconds elapsed, double jitter,
                                                     std::chrono::milliseconds max_retry_time);

class Driver {
 public:
  // Fails only for a malformed URI; opens nothing.
  static Result<std::unique_ptr<Driver>> create(boost::asio::any_io_executor executor, std::string_view uri,
                                                Auth auth, DriverConfig config = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Acquires a connection (opening one if none is idle) and gives it back.
  boost::asio::awaitable<Status> verify_connectivity();
  // One query in its own managed transaction (BEGIN, RUN, PULL, COMMIT), retried on
  // transient and connection errors as retry_delay says.
  boost::asio::awaitable<Result<QueryResult>> execute_query(std::string query, Map parameters,
                                                            QueryConfig config = {});
  // One query in an auto-commit transaction, never retried.
  boost::asio::awaitable<Result<QueryResult>> run(std::string query, Map parameters, std::string database);
  // Closes the idle connections. The driver stays usable: a later query connects again.
  boost::asio::awaitable<void> close();

  std::size_t connections_opened() const;
  std::size_t idle_connections() const;

 private:
  struct Impl;
  explicit Driver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bolt
