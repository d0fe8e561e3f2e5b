// Routing tables of neo4j:// URIs, without I/O: what a ROUTE answer says and when it must be
// fetched again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bolt/error.h"
#include "lib/bolt/protocol.h"
#include "lib/bolt/uri.h"
#include "lib/bolt/value.h"

namespace bolt {

// "host:port", "[v6]:port"; the port is required. Fails (kind connection) otherwise.
Result<Address> parse_address(std::string_view text);

struct RoutingTable {
  using Clock = std::chrono::steady_clock;

  std::string database;  // as the server resolved it ("" when it named none)
  std::vector<Address> routers;
  std::vector<Address> readers;
  std::vector<Address> writers;
  Clock::time_point expires;

  // The table in a ROUTE SUCCESS ({rt: {ttl, db, servers: [{addresses, role}]}}), received at
  // `now`. Unknown roles are ignored; a table without routers or readers is an error (a table
  // without writers is accepted: reads go on while a cluster elects a leader).
  static Result<RoutingTable> parse(const Map& success, Clock::time_point now);

  // Whether the table may serve `mode` at `now`: not expired, has a router, and has a reader
  // (reads) or a writer (writes).
  bool fresh(AccessMode mode, Clock::time_point now) const;

  // Drops an address that failed from every role.
  void forget(const Address& address);
  // Drops an address from the writers only (NotALeader, ForbiddenOnReadOnlyDatabase).
  void forget_writer(const Address& address);
};

bool operator==(const Address& a, const Address& b);

}  // namespace bolt
