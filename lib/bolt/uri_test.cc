#include "lib/bolt/uri.h"

#include <gtest/gtest.h>

namespace bolt {
namespace {

TEST(UriTest, SchemesHostsAndPorts) {
  struct Row {
    const char* uri;
    Scheme scheme;
    Security security;
    const char* address;
  } rows[] = {
      {"bolt://localhost", Scheme::direct, Security::none, "localhost:7687"},
      {"bolt://127.0.0.1:7688", Scheme::direct, Security::none, "127.0.0.1:7688"},
      {"bolt+s://db.example.com:7687/", Scheme::direct, Security::verified, "db.example.com:7687"},
      {"bolt+ssc://db", Scheme::direct, Security::unverified, "db:7687"},
      {"neo4j://db:1", Scheme::routing, Security::none, "db:1"},
      {"neo4j+s://x.databases.neo4j.io", Scheme::routing, Security::verified, "x.databases.neo4j.io:7687"},
      {"neo4j+ssc://db", Scheme::routing, Security::unverified, "db:7687"},
      {"bolt://[::1]:9000", Scheme::direct, Security::none, "[::1]:9000"},
      {"bolt://[::1]", Scheme::direct, Security::none, "[::1]:7687"},
  };
  for (const auto& r : rows) {
    auto u = Uri::parse(r.uri);
    ASSERT_TRUE(u.ok()) << r.uri << ": " << u.error().text();
    EXPECT_EQ(u->scheme, r.scheme) << r.uri;
    EXPECT_EQ(u->security, r.security) << r.uri;
    EXPECT_EQ(u->address.text(), r.address) << r.uri;
  }
}

TEST(UriTest, RoutingContextFromTheQuery) {
  auto u = Uri::parse("neo4j://db:7687?region=eu&policy=fast");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->routing_context, (Map{{"region", Value("eu")}, {"policy", Value("fast")}}));
}

TEST(UriTest, MalformedUrisAreRefusedWithTheReason) {
  struct Row {
    const char* uri;
    const char* reason;
  } rows[] = {
      {"localhost:7687", "expected scheme://host[:port]"},
      {"http://localhost:7474", "unknown scheme 'http'"},
      {"bolt://", "missing host"},
      {"bolt://:7687", "missing host"},
      {"bolt://db:", "empty port"},
      {"bolt://db:0", "port must be a number from 1 to 65535"},
      {"bolt://db:65536", "port must be a number from 1 to 65535"},
      {"bolt://db:76x", "port must be a number from 1 to 65535"},
      {"bolt://db/neo4j", "a path is not allowed"},
      {"bolt://db?x=1", "needs a neo4j:// scheme"},
      {"neo4j://db?x", "key=value"},
      {"bolt://[::1", "unclosed '['"},
  };
  for (const auto& r : rows) {
    auto u = Uri::parse(r.uri);
    ASSERT_FALSE(u.ok()) << r.uri;
    EXPECT_EQ(u.error().kind, ErrorKind::connection) << r.uri;
    EXPECT_NE(u.error().message.find(r.reason), std::string::npos) << r.uri << ": " << u.error().message;
    EXPECT_NE(u.error().message.find(std::string("'") + r.uri + "'"), std::string::npos) << r.uri;
  }
}

// The refusal of a URI that carries a password shows the URI with the password masked, as
// every log record and tool result that passes the text on then does.
TEST(UriTest, ARefusedUriNeverShowsItsPassword) {
  struct Row {
    const char* uri;
    const char* shown;
  } rows[] = {
      {"bolt://user:pw@db", "'bolt://user:***@db': credentials do not belong in the URI"},
      {"neo4j+s://neo4j:s3cret@db.example.com:7687", "'neo4j+s://neo4j:***@db.example.com:7687': credentials"},
      {"bolt://u:p@ss@db", "'bolt://u:***@db': credentials"},
      {"bolt://user@db", "'bolt://user@db': credentials"},
  };
  for (const auto& r : rows) {
    auto u = Uri::parse(r.uri);
    ASSERT_FALSE(u.ok()) << r.uri;
    EXPECT_NE(u.error().message.find(r.shown), std::string::npos) << r.uri << ": " << u.error().message;
    EXPECT_EQ(u.error().message.find("s3cret"), std::string::npos) << u.error().message;
    EXPECT_EQ(u.error().message.find(":pw@"), std::string::npos) << u.error().message;
    EXPECT_EQ(u.error().message.find("p@ss"), std::string::npos) << u.error().message;
  }
}

TEST(UriTest, MaskedUriHidesOnlyThePassword) {
  struct {
    const char* uri;
    const char* shown;
  } cases[] = {{"bolt://user:secret@host:7687", "bolt://user:***@host:7687"},
               {"neo4j+s://neo4j:p%40ss:w@db.example.com", "neo4j+s://neo4j:***@db.example.com"},
               {"bolt://user:pa@ss@host", "bolt://user:***@host"},
               {"bolt://user:@host", "bolt://user:***@host"},
               {"bolt://user@host", "bolt://user@host"},
               {"bolt://host:7687", "bolt://host:7687"},
               {"bolt://host/path@x:y", "bolt://host/path@x:y"},
               {"bolt://u:s@[::1]:7687?x=1", "bolt://u:***@[::1]:7687?x=1"},
               {"not a uri", "not a uri"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(masked_uri(c.uri), c.shown) << c.uri;
}

}  // namespace
}  // namespace bolt
