/*
 * Tests routing table parsing, freshness, address removal and address parsing. The helpers build
 * ROUTE success maps from role names and address strings, with db "neo4j" and a ttl of 300 unless
 * one is given. They compare address lists as text.
 */
#include "lib/bolt/routing.h"

#include <gtest/gtest.h>

namespace bolt {
namespace {

using Clock = RoutingTable::Clock;
using std::chrono::seconds;

// One servers entry: the given addresses as a list of strings under the given role.
Value server(const char* role, std::initializer_list<const char*> addresses) {
  List a;
  for (const char* s : addresses) a.emplace_back(s);
  return Map{{"addresses", Value(std::move(a))}, {"role", Value(role)}};
}

Map route_success(Value servers, std::int64_t ttl = 300) {
  return Map{{"rt", Value(Map{{"ttl", Value(ttl)}, {"db", Value("neo4j")}, {"servers", std::move(servers)}})}};
}

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

// core1 is both writer and router, so roles must fill separate lists, and the BACKUP entry must be
// dropped without an error.
TEST(RoutingTest, ParsesAThreeMemberCluster) {
  const auto now = Clock::now();
  auto t = RoutingTable::parse(
      route_success(List{server("WRITE", {"core1:7687"}), server("READ", {"core2:7687", "core3:7687"}),
                         server("ROUTE", {"core1:7687", "core2:7687", "core3:7687"}), server("BACKUP", {"x:1"})}),
      now);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->database, "neo4j");
  EXPECT_EQ(texts(t->writers), (std::vector<std::string>{"core1:7687"}));
  EXPECT_EQ(texts(t->readers), (std::vector<std::string>{"core2:7687", "core3:7687"}));
  EXPECT_EQ(t->routers.size(), 3u);
  // 300 s lies well under the one-year clamp, so the expiry is exactly now plus the ttl.
  EXPECT_EQ(t->expires, now + seconds(300));
}

TEST(RoutingTest, FreshnessByModeAndTime) {
  const auto now = Clock::now();
  // A ttl of 10 s and no WRITE entry, so writes are never fresh.
  auto t = RoutingTable::parse(route_success(List{server("READ", {"r:1"}), server("ROUTE", {"r:1"})}, 10), now);
  ASSERT_TRUE(t.ok()) << t.error().text();
  struct Row {
    const char* name;
    AccessMode mode;
    Clock::time_point at;
    bool fresh;
  } rows[] = {
      {"read within ttl", AccessMode::read, now + seconds(9), true},
      {"read at expiry", AccessMode::read, now + seconds(10), false},
      {"write without writers", AccessMode::write, now, false},
  };
  // now + 9 s is fresh and now + 10 s is not, because fresh() treats reaching expires as stale.
  for (const auto& r : rows) EXPECT_EQ(t->fresh(r.mode, r.at), r.fresh) << r.name;
}

TEST(RoutingTest, ForgettingAddresses) {
  auto t = RoutingTable::parse(route_success(List{server("WRITE", {"a:1"}), server("READ", {"a:1", "b:1"}),
                                                  server("ROUTE", {"a:1", "b:1"})}),
                               Clock::now());
  ASSERT_TRUE(t.ok());
  // Removing a:1 as a writer must leave it among the readers and routers.
  t->forget_writer(parse_address("a:1").value());
  EXPECT_TRUE(t->writers.empty());
  EXPECT_EQ(t->readers.size(), 2u);
  // forget drops b:1 from readers and routers alike.
  t->forget(parse_address("b:1").value());
  EXPECT_EQ(texts(t->readers), (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(texts(t->routers), (std::vector<std::string>{"a:1"}));
}

// Each row must fail, and its message must contain the given substring. The no-port text comes
// from parse_address, passed through the routing-table prefix. The no-ttl row shows that ttl is
// checked before servers.
TEST(RoutingTest, UnusableTablesAreRefused) {
  struct Row {
    const char* name;
    Map success;
    const char* why;
  } rows[] = {
      {"no rt", Map{}, "no rt map"},
      {"no ttl", Map{{"rt", Value(Map{{"servers", Value(List{})}})}}, "no ttl"},
      {"no routers", route_success(List{server("READ", {"a:1"})}), "no routers"},
      {"no readers", route_success(List{server("ROUTE", {"a:1"})}), "no readers"},
      {"address without port", route_success(List{server("ROUTE", {"a"}), server("READ", {"a:1"})}), "no port"},
      {"entry not a map", route_success(List{Value(1)}), "not a map"},
  };
  for (const auto& r : rows) {
    auto t = RoutingTable::parse(r.success, Clock::now());
    ASSERT_FALSE(t.ok()) << r.name;
    EXPECT_NE(t.error().message.find(r.why), std::string::npos) << r.name << ": " << t.error().message;
  }
}

TEST(RoutingTest, ServerAddresses) {
  EXPECT_EQ(parse_address("[::1]:7687").value().text(), "[::1]:7687");
  EXPECT_EQ(parse_address("db.example:7688").value().port, 7688);
  // A bracketed host without a port fails the colon check, while the non-numeric port in "db:x"
  // fails in Uri::parse.
  EXPECT_FALSE(parse_address("[::1]").ok());
  EXPECT_FALSE(parse_address("db:x").ok());
}

}  // namespace
}  // namespace bolt
