// bolt::Driver: the asynchronous Neo4j client (Boost.Asio C++20 coroutines).
//
// One driver per process: created from a URI and basic authentication, not verified at
// creation. It keeps a pool of connections per server address (up to max_pool_size in use per
// address; an acquisition waits up to acquisition_timeout for a free one; a connection older
// than max_lifetime is closed instead of reused, checked on acquire and release; a connection
// given back with a failure is RESET, one that is broken or not clean is closed).
//
// bolt:// URIs talk to the address given. neo4j:// URIs route: per database the driver keeps
// a routing table fetched with ROUTE (from the known routers first, then the URI's address)
// and refreshed when its TTL has run out or it lacks a member for the access mode wanted.
// Reads go to the reader, writes to the writer, with the fewest connections in use. An
// address that cannot be reached, or whose connection breaks, is removed from every table and
// its idle connections are dropped; a writer that answers NotALeader or
// ForbiddenOnReadOnlyDatabase is removed from the writers. A table without writers still
// serves reads. A single instance answers a table naming itself for every role.
//
// Threads: every operation must run on the driver's executor, which must not run handlers
// concurrently (an io_context run by one thread, or a strand). The driver must outlive its
// operations and its cursors.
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
#include "lib/bolt/routing.h"
#include "lib/bolt/value.h"

namespace bolt {

struct DriverConfig {
  std::chrono::milliseconds connection_timeout{30000};  // bounds TCP, TLS and authentication
  std::chrono::milliseconds max_lifetime{3600000};
  std::size_t max_pool_size = 100;
  std::chrono::milliseconds acquisition_timeout{60000};
  // Managed transactions are tried again, after pauses, until this long after the first
  // attempt began; no pause ends later. A bolt:// server that cannot be connected to is not
  // tried again: the query fails at once.
  std::chrono::milliseconds max_retry_time{30000};
  // No connection of the driver connects, reads or writes past this moment, so every
  // operation ends by then (failing, if the server has not answered); the default never comes.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class Routing { write, read };

struct QueryConfig {
  std::string database;                   // "" = the server's default database
  Routing routing = Routing::write;       // read sends access mode "r", so the server refuses writes
  std::optional<double> timeout_seconds;  // transaction timeout
  std::int64_t fetch_size = 1000;         // records per PULL; -1 pulls everything at once
  // execute_query: the most bytes the server may send for the query (0: no bound). An answer
  // beyond it fails at once, without a retry, its connection closed and the server's standing
  // untouched.
  std::size_t max_result_bytes = 0;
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
// scaled by 1 + 0.2 * `jitter` (jitter in [-1, 1]), and cut to what is left of
// `max_retry_time`, so the pause never ends past it.
std::optional<std::chrono::milliseconds> retry_delay(const Error& error, bool commit_sent, int attempt,
                                                     std::chrono::milliseconds elapsed, double jitter,
                                                     std::chrono::milliseconds max_retry_time);

// The records of one query as they arrive: at most fetch_size records are held at a time;
// the next batch is pulled when the previous one has been handed out. A cursor holds its
// connection until it reaches the end, fails, or is consumed; a cursor destroyed before that
// closes its connection (it is not pooled). Move only; the driver must outlive it, and it
// runs on the driver's executor like every other operation. No operation of a cursor may
// start while another of the same cursor is in progress.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  const std::vector<std::string>& keys() const;
  // The next record (values in column order), or nullopt after the last one. After an error
  // the cursor is finished and its connection given back.
  boost::asio::awaitable<Result<std::optional<List>>> next();
  // The next record when it has already been received and handing it out needs no I/O;
  // nullopt otherwise (then next() fetches, ends or reports the error). Records come out in
  // the same order whichever of the two hands them out.
  std::optional<List> try_next();
  // Discards what has not been read (DISCARD), gives the connection back and leaves the
  // summary; the error, if the query failed.
  boost::asio::awaitable<Status> consume();
  // Reads every remaining record into one result (with the keys and the summary).
  boost::asio::awaitable<Result<QueryResult>> collect();
  // The summary; complete once next() has returned nullopt or consume() succeeded.
  const Summary& summary() const;
  // Records received and not yet handed out; never more than one batch.
  std::size_t buffered() const;
  // How many PULL requests the cursor has sent.
  std::size_t batches() const;
  // The address of the server that runs the query.
  const Address& server() const;

  struct State;

 private:
  friend class Driver;
  explicit Cursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Driver {
 public:
  // Fails only for a malformed URI; opens nothing.
  static Result<std::unique_ptr<Driver>> create(boost::asio::any_io_executor executor, std::string_view uri,
                                                Auth auth, DriverConfig config = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Acquires a read connection (opening one if none is idle; under neo4j:// this fetches the
  // default database's routing table first) and gives it back.
  boost::asio::awaitable<Status> verify_connectivity();
  // One query in its own managed transaction (BEGIN, RUN, PULL in batches of fetch_size,
  // COMMIT), read whole, retried on transient, cluster and connection errors as retry_delay
  // says, except that a bolt:// address that cannot be connected to fails at once. A pooled
  // connection found dead before any answer is replaced once without a pause.
  boost::asio::awaitable<Result<QueryResult>> execute_query(std::string query, Map parameters,
                                                            QueryConfig config = {});
  // One query in an auto-commit transaction, read whole (through a cursor). Not retried,
  // except once on a fresh connection when a pooled connection turns out to be dead before
  // any answer arrived.
  boost::asio::awaitable<Result<QueryResult>> run(std::string query, Map parameters, std::string database);
  // One query in an auto-commit transaction whose records are streamed. Succeeds once the
  // server has accepted the query (the keys are known); retried as run() is.
  boost::asio::awaitable<Result<Cursor>> stream(std::string query, Map parameters, QueryConfig config = {});
  // Closes the idle connections. The driver stays usable: a later query connects again.
  boost::asio::awaitable<void> close();

  std::size_t connections_opened() const;
  std::size_t idle_connections() const;
  // The routing table held for `database` ("" = the default database), if one was fetched.
  std::optional<RoutingTable> routing_table(const std::string& database) const;

  struct Impl;  // defined in driver.cc

 private:
  explicit Driver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bolt
