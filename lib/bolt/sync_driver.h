// bolt::SyncDriver: the synchronous Neo4j client of the short hook processes.
//
// It runs the same code as the asynchronous driver (pool, routing, cursors) on a private event
// loop, one call at a time, on the calling thread. Creating a driver parses the URI and opens
// nothing; the first query (or verify_connectivity) connects. Connections are kept for reuse
// while younger than the maximum lifetime and clean; a broken one is dropped. Calls made one
// after another use one connection per server. A query whose pooled connection turns out to
// have been closed by the server while idle runs once more on a new connection, as long as no
// answer to it had arrived.
//
// neo4j:// URIs route (see bolt::Driver): sessions write by default and read when opened
// with AccessMode::read.
//
// Not thread-safe: a driver, its sessions and streams belong to one thread. Sessions and
// streams hold no reference to the driver's internals beyond the driver itself, which must
// outlive them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bolt/error.h"
#include "lib/bolt/protocol.h"
#include "lib/bolt/value.h"

namespace bolt {

struct SyncDriverConfig {
  std::chrono::milliseconds connection_timeout{30000};  // bounds TCP, TLS and authentication
  std::chrono::milliseconds max_lifetime{3600000};      // a connection older than this is not reused
  // Every call ends by this moment, failing if the server has not answered (see DriverConfig).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// A finished query: its columns, every record (values in column order) and the summary.
// Records are read whole when the query runs (through the same cursor as SyncStream), so
// several queries may run in one session without their results being read.
class SyncResult {
 public:
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<List>& records() const { return records_; }
  // Record i as a map from column name to value, in column order.
  Map record_map(std::size_t i) const;
  std::vector<Map> maps() const;
  const Summary& summary() const { return summary_; }

 private:
  friend class SyncSession;
  std::vector<std::string> keys_;
  std::vector<List> records_;
  Summary summary_;
};

class SyncDriver;

// The records of one auto-commit query as they arrive, one batch (fetch size) at a time; the
// whole result is never held. It keeps its connection until the end, an error, or
// destruction, which discards what is left (DISCARD) and gives the connection back. While a
// stream is open, other queries of the same driver use other connections.
class SyncStream {
 public:
  SyncStream(SyncStream&&) noexcept;
  SyncStream& operator=(SyncStream&&) noexcept;
  ~SyncStream();

  const std::vector<std::string>& keys() const;
  // The next record as a map from column name to value in column order; nullopt after the
  // last one. An error ends the stream.
  Result<std::optional<Map>> next();
  // The same with the values in column order.
  Result<std::optional<List>> next_values();
  // Discards the rest and gives the connection back; the summary is complete afterwards.
  Status consume();
  // Complete after the last record or consume().
  const Summary& summary() const;
  // Records received and not yet handed out (at most one batch).
  std::size_t buffered() const;
  // PULL requests sent so far.
  std::size_t batches() const;

 private:
  friend class SyncSession;
  struct Impl;
  explicit SyncStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SyncSession {
 public:
  // Runs the query in an auto-commit transaction on the session's database and reads it whole.
  Result<SyncResult> run(std::string_view query, const Map& parameters = {});
  // Runs the query in an auto-commit transaction and streams its records; `fetch_size`
  // records per batch (-1: all at once).
  Result<SyncStream> stream(std::string_view query, const Map& parameters = {}, std::int64_t fetch_size = 1000);
  const std::string& database() const { return database_; }
  AccessMode mode() const { return mode_; }

 private:
  friend class SyncDriver;
  SyncSession(SyncDriver& driver, std::string database, AccessMode mode)
      : driver_(&driver), database_(std::move(database)), mode_(mode) {}
  SyncDriver* driver_;
  std::string database_;
  AccessMode mode_;
};

class SyncDriver {
 public:
  // Fails only for a malformed URI.
  static Result<SyncDriver> create(std::string_view uri, Auth auth, SyncDriverConfig config = {});

  SyncDriver(SyncDriver&&) noexcept;
  SyncDriver& operator=(SyncDriver&&) noexcept;
  ~SyncDriver();

  // Connects and authenticates (or reuses a live connection); fails with the reason.
  Status verify_connectivity();
  // A session on the named database ("" = the server's default). Under neo4j:// its queries
  // go to a writer, or to a reader with AccessMode::read (sent as access mode "r").
  SyncSession session(std::string database = {});
  SyncSession session(std::string database, AccessMode mode);
  // Closes the kept connection; the driver stays usable and reconnects when asked.
  void close();
  // How many connections this driver has opened (authenticated) so far.
  std::size_t connections_opened() const;

 private:
  friend class SyncSession;
  friend class SyncStream;
  struct Impl;
  explicit SyncDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bolt
