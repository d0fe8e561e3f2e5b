// Neo4j connection URIs: bolt://, bolt+s://, bolt+ssc://, neo4j://, neo4j+s://, neo4j+ssc://.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bolt/error.h"
#include "lib/bolt/value.h"

namespace bolt {

enum class Scheme { direct, routing };  // bolt / neo4j
// none: plain TCP; verified: TLS 1.2+ against the system CAs and the host name;
// unverified: TLS 1.2+ accepting any certificate (+ssc).
enum class Security { none, verified, unverified };

struct Address {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 7687;
  // "host:port", "[::1]:7687" for IPv6.
  std::string text() const;
};

struct Uri {
  Scheme scheme = Scheme::direct;
  Security security = Security::none;
  Address address;
  Map routing_context;  // neo4j:// query parameters, text values, in order

  // Fails (kind connection) for an unknown scheme, a missing host, a bad port, a path, user
  // information, or a query on a bolt:// URI; the text quotes the URI as masked_uri shows it.
  static Result<Uri> parse(std::string_view text);
};

// A URI as it may be shown in a log record, an error or on the console: a password in its user
// part replaced by "***", the user name kept ("bolt://neo4j:***@db:7687"); any other text
// unchanged.
std::string masked_uri(std::string_view uri);

}  // namespace bolt
