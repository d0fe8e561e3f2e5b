// bolt::SyncDriver: the synchronous Neo4j client of the short hook processes.
//
// It runs the same connection code as the asynchronous driver on a private event loop, one
// call at a time, on the calling thread. Creating a driver parses the URI and opens nothing;
// the first query (or verify_connectivity) connects. One connection is kept for reuse while it
// is younger than the maximum lifetime and clean; a broken one is dropped.
//
// neo4j:// URIs send their routing context in HELLO and talk to the address given (no routing
// table yet), which serves a single instance.
//
// Not thread-safe: a driver and its sessions belong to one thread. Sessions and results hold
// no reference to the driver's internals beyond the driver itself, which must outlive them.
#pragma once

#include <chrono>
#include <memory>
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
};

// A finished query: its columns, every record (values in column order) and the summary.
// Records are read whole when the query runs, so several queries may run in one session
// without their results being read.
class SyncResult {
 public:
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<List>& records() const { return records_; }
  // Record i as a map from column name to value, in column order.
  Map record_map(std::size_t i) const;
  std::vector<Map> maps() const;
  const Summary& summary() const { return summary_; }

 private:
  friend class SyncDriver;
  std::vector<std::string> keys_;
  std::vector<List> records_;
  Summary summary_;
};

class SyncDriver;

class SyncSession {
 public:
  // Runs the query in an auto-commit transaction on the session's database.
  Result<SyncResult> run(std::string_view query, const Map& parameters = {});
  const std::string& database() const { return database_; }

 private:
  friend class SyncDriver;
  SyncSession(SyncDriver& driver, std::string database) : driver_(&driver), database_(std::move(database)) {}
  SyncDriver* driver_;
  std::string database_;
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
  // A session on the named database ("" = the server's default).
  SyncSession session(std::string database = {});
  // Closes the kept connection; the driver stays usable and reconnects when asked.
  void close();
  // How many connections this driver has opened (authenticated) so far.
  std::size_t connections_opened() const;

 private:
  friend class SyncSession;
  struct Impl;
  explicit SyncDriver(std::unique_ptr<Impl> impl);
  Result<SyncResult> run(const std::string& database, std::string_view query, const Map& parameters);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bolt
