// SyncDriver against a real Neo4j, named by VELMARIS_TEST_NEO4J_URI and
// VELMARIS_TEST_NEO4J_PASSWORD. Without them the tests skip; with them, a server that cannot
// be reached fails them.
#include "lib/bolt/sync_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/bolt/testing.h"
#include "lib/bolt/uri.h"
#include "lib/json/json.h"

namespace bolt {
namespace {

// The server the integration tests use: a URI and a password, both taken from the environment; the
// password may be empty.
struct Fixture {
  std::string uri;
  std::string password;
};

// Returns nullopt when the URI variable is unset or empty, which makes every test that asks for
// the fixture skip; an unset password becomes the empty string, so authentication decides rather
// than this function.
std::optional<Fixture> fixture() {
  const char* uri = std::getenv("VELMARIS_TEST_NEO4J_URI");
  const char* password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return Fixture{uri, password ? password : ""};
}

// Declares a local `f##_found` holding the optional and a reference `f` to its contents;
// GTEST_SKIP returns from the test body, so `f` is bound only when a fixture exists. Because it
// declares names, it can appear only once per scope for a given name.
#define REQUIRE_FIXTURE(f)                                                           \
  const auto f##_found = fixture();                                                  \
  if (!f##_found) GTEST_SKIP() << "VELMARIS_TEST_NEO4J_URI is not set";              \
  const Fixture& f = *f##_found

// A driver with a 10 s connection timeout and a 60 s maximum lifetime, authenticating with
// `password` when given and with the fixture's otherwise. Creation is checked with EXPECT because
// gtest's ASSERT macros can only be used in functions returning void.
SyncDriver driver_for(const Fixture& f, std::string password = {}) {
  auto d = SyncDriver::create(f.uri, {"neo4j", password.empty() ? f.password : password},
                              {std::chrono::seconds(10), std::chrono::seconds(60)});
  EXPECT_TRUE(d.ok()) << d.error().text();
  return std::move(d).value();
}

// Both results are taken before either is checked, which shows that a SyncResult holds its records
// whole, so a second run in the same session leaves the first result intact.
TEST(SyncDriverIntegration, VerifiesConnectivityAndRunsSeveralQueriesInOneSession) {
  REQUIRE_FIXTURE(f);
  SyncDriver d = driver_for(f);
  const Status s = d.verify_connectivity();
  ASSERT_TRUE(s.ok()) << s.error().text();
  SyncSession session = d.session("neo4j");
  auto first = session.run("UNWIND range(1, $n) AS i RETURN i, i * 2 AS twice", Map{{"n", Value(3)}});
  auto second = session.run("RETURN 'x' AS x");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(first->keys(), (std::vector<std::string>{"i", "twice"}));
  ASSERT_EQ(first->records().size(), 3u);
  // Index 2 is the third row of range(1, 3): i = 3, twice = 3 * 2 = 6.
  EXPECT_EQ(first->record_map(2), (Map{{"i", Value(3)}, {"twice", Value(6)}}));
  EXPECT_EQ(second->maps(), (std::vector<Map>{Map{{"x", Value("x")}}}));
  // Drops the kept connection; the run that follows must open a new one.
  d.close();
  // Usable again after close: it reconnects.
  EXPECT_TRUE(d.session("neo4j").run("RETURN 1").ok());
}

// Each row runs three queries on a fresh driver and counts the connections opened. With a 60 s
// lifetime the first connection serves all three (1). With a zero lifetime every connection is
// already too old when the next query comes, so each query opens its own (3).
TEST(SyncDriverIntegration, ConnectionIsReusedUntilItsMaximumLifetime) {
  REQUIRE_FIXTURE(f);
  struct Row {
    const char* name;
    std::chrono::milliseconds lifetime;
    std::size_t opened_after_three_queries;
  } rows[] = {{"young connection reused", std::chrono::seconds(60), 1},
              {"zero lifetime reconnects every time", std::chrono::milliseconds(0), 3}};
  for (const auto& r : rows) {
    auto d = SyncDriver::create(f.uri, {"neo4j", f.password}, {std::chrono::seconds(10), r.lifetime});
    ASSERT_TRUE(d.ok());
    // A new session per query: sessions hold only the driver, so reuse here comes from the driver
    // keeping its connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->session("neo4j").run("RETURN 1").ok()) << r.name;
    EXPECT_EQ(d->connections_opened(), r.opened_after_three_queries) << r.name;
  }
  // A failed query does not cost the connection: it is reset and kept.
  SyncDriver d = driver_for(f);
  // The server rejects this query; the connection is reset and kept, so the next query runs on it
  // and the count stays at 1.
  EXPECT_FALSE(d.session("neo4j").run("RETURN nope").ok());
  EXPECT_TRUE(d.session("neo4j").run("RETURN 1").ok());
  EXPECT_EQ(d.connections_opened(), 1u);
}

// Resident set size of this process in kB, from /proc/self/status.
long resident_kb() {
  // Returns -1 when the file cannot be opened or has no VmRSS line, so the growth computed from it
  // would then be meaningless rather than an error.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    // sscanf returns 1 only on a line that starts with the VmRSS prefix and carries a number;
    // other lines leave `kb` unchanged.
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Streams 200000 wide rows in batches of 1000 and checks that no more than one batch is ever
// buffered, that every row arrives with its columns in order, that resident memory grows by less
// than 20 MB, and that the stream's connection serves the next query.
TEST(SyncDriverIntegration, TwoHundredThousandRowsStreamInBoundedMemory) {
  REQUIRE_FIXTURE(f);
  // A lifetime longer than the stream can take on a loaded machine under the sanitizers, so
  // the connection is still the one that streamed when the last query runs.
  auto created = SyncDriver::create(f.uri, {"neo4j", f.password},
                                    {std::chrono::seconds(10), std::chrono::hours(1)});
  ASSERT_TRUE(created.ok()) << created.error().text();
  SyncDriver d = std::move(created).value();
  // Connecting first keeps the cost of connecting and authenticating out of the memory growth
  // measured from `before`.
  ASSERT_TRUE(d.verify_connectivity().ok());
  constexpr std::int64_t kRows = 200000;
  constexpr std::int64_t kFetch = 1000;
  // Each row carries 200 bytes of text: buffered whole, the records alone would take > 40 MB.
  const long before = resident_kb();
  auto stream = d.session("neo4j").stream(
      "UNWIND range(1, $n) AS i RETURN i, 'r' + i AS name, $pad AS pad, i % 7 AS seven, i * 0.5 AS half",
      Map{{"n", Value(kRows)}, {"pad", Value(std::string(200, 'p'))}}, kFetch);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_EQ(stream->keys(), (std::vector<std::string>{"i", "name", "pad", "seven", "half"}));
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  std::size_t most_buffered = 0;
  for (;;) {
    auto record = stream->next();
    ASSERT_TRUE(record.ok()) << record.error().text();
    // nullopt marks the end of the stream; an error has already failed the test through the ASSERT
    // above.
    if (!record.value()) break;
    ++rows;
    const Map& m = *record.value();
    ASSERT_EQ(m.entries().size(), 5u);
    ASSERT_EQ(m.entries()[0].first, "i");  // column order
    // The sum of 1..n is checked against n(n+1)/2: for n = 200000 that is 20000100000, beyond 32
    // bits, hence int64.
    sum += *m.find("i")->get_if<std::int64_t>();
    // Sampled after each record is handed out; the bound below is one batch, 1000 records.
    most_buffered = std::max(most_buffered, stream->buffered());
  }
  const long after = resident_kb();
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(sum, kRows * (kRows + 1) / 2);
  EXPECT_LE(most_buffered, static_cast<std::size_t>(kFetch));
  // At least 200000 / 1000 = 200 PULL requests; the check accepts more than that.
  EXPECT_GE(stream->batches(), static_cast<std::size_t>(kRows / kFetch));
  // Once the last record has arrived the server reports nothing left.
  EXPECT_FALSE(stream->summary().has_more);
  // The growth is recorded in the test report even in builds where the bound below is not checked.
  RecordProperty("rss_growth_kb", std::to_string(after - before));
#if !defined(__SANITIZE_ADDRESS__)
  // Freed memory stays resident in the address sanitizer's quarantine, so the bound holds
  // only without it.
  EXPECT_LT(after - before, 20 * 1024) << "resident set grew by " << (after - before) << " kB";
#endif
  // The connection went back to the pool and serves the next query.
  EXPECT_TRUE(d.session("neo4j").run("RETURN 1").ok());
  // Still one connection: the finished stream gave it back and this query reused it.
  EXPECT_EQ(d.connections_opened(), 1u);
}

TEST(SyncDriverIntegration, AStreamLeftEarlyDiscardsTheRestAndKeepsTheConnection) {
  REQUIRE_FIXTURE(f);
  SyncDriver d = driver_for(f);
  SyncSession session = d.session("neo4j");
  {
    // 50000 rows in batches of 100.
    auto stream = session.stream("UNWIND range(1, 50000) AS i RETURN i", {}, 100);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    // Reading 150 records needs two batches: the first 100, then a second 100 of which 50 are
    // handed out, so batches() is 2 afterwards.
    for (int i = 1; i <= 150; ++i) {
      auto r = stream->next_values();
      ASSERT_TRUE(r.ok() && r.value()) << i;
      EXPECT_EQ(r.value()->at(0), Value(i));
    }
    // A second query while the stream holds its connection runs on another one.
    auto other = session.run("RETURN 'other' AS o");
    // The open stream still holds the first connection, so this query runs on a second one; that
    // is why the count at the end is 2.
    ASSERT_TRUE(other.ok()) << other.error().text();
    EXPECT_EQ(other->records().at(0).at(0), Value("other"));
    EXPECT_EQ(stream->batches(), 2u);
  }  // destroyed unfinished: DISCARD, connection given back
  // The stream's destruction discarded its remaining rows and returned its connection, so this
  // query finds a kept connection and opens none.
  auto after = session.run("RETURN 2 AS two");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->records().at(0).at(0), Value(2));
  EXPECT_EQ(d.connections_opened(), 2u);

  // consume() leaves the summary; a failing query fails at the start of the stream or on
  // the record that fails, and the connection recovers.
  auto counted = session.stream("UNWIND range(1, 10) AS i CREATE (n:VelmarisBoltTest) RETURN i", {}, 3);
  ASSERT_TRUE(counted.ok());
  ASSERT_TRUE(counted->consume().ok());
  bool created = false;
  // Counters are name/value pairs; `created` becomes true only when the nodes_created entry equals
  // 10.
  for (const auto& [name, value] : counted->summary().counters)
    if (name == "nodes_created") created = value == Value(10);
  EXPECT_TRUE(created);
  // Removes the test nodes so later runs start without them.
  ASSERT_TRUE(session.run("MATCH (n:VelmarisBoltTest) DELETE n").ok());
  // A syntax error fails at stream() itself, before any record.
  auto syntax = session.stream("RETURN nope");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, "Neo.ClientError.Statement.SyntaxError");
  // Fetch size 1 puts the first row (1 / 1) in its own batch, so it arrives before the second
  // row's division by zero fails; that error then comes from next().
  auto division = session.stream("UNWIND [1, 0] AS x RETURN 1 / x AS y", {}, 1);
  ASSERT_TRUE(division.ok()) << division.error().text();
  auto first = division->next();
  ASSERT_TRUE(first.ok() && first.value());
  auto second = division->next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "Neo.ClientError.Statement.ArithmeticError");
  // Once failed, further next() calls keep failing instead of reporting the end.
  EXPECT_FALSE(division->next().ok()) << "the stream stays failed";
  EXPECT_TRUE(session.run("RETURN 1").ok());
  // Neither failure cost a connection: both kept connections are still the only ones opened.
  EXPECT_EQ(d.connections_opened(), 2u);
}

// Each value is sent as a parameter and returned unchanged; results and inputs are compared after
// sorting map keys.
TEST(SyncDriverIntegration, EveryValueTypeRoundTripsThroughParameters) {
  REQUIRE_FIXTURE(f);
  SyncDriver d = driver_for(f);
  struct Row {
    const char* name;
    Value value;
  } rows[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
      {"int64 max", Value(std::numeric_limits<std::int64_t>::max())},
      {"float", Value(-1.25e-300)},
      {"non-ASCII and astral text", Value("h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xB8\xAD")},
      {"empty text", Value("")},
      {"bytes", Value(Bytes{0, 1, 254, 255})},
      {"nested list and map",
       Value(List{Value(1), Value(List{Value("a"), Value(Map{{"k", Value(List{Value(2.5)})}})}), Value()})},
      {"map keeps values", Value(Map{{"b", Value(1)}, {"a", Value(List{})}})},
      {"long text", Value(std::string(70000, 'z'))},
      {"date", Value(Date{19782})},
      {"time", Value(Time{(13LL * 3600 + 5) * 1000000000 + 7, 3600})},
      {"local time", Value(LocalTime{86399999999999})},
      {"local date time", Value(LocalDateTime{1700000000, 123456789})},
      {"date time", Value(DateTime{1700000000, 5, -18000})},
      {"zoned date time", Value(DateTimeZoneId{1700000000, 0, "Europe/Berlin", DateTimeZoneId::Clock::utc})},
      {"duration", Value(Duration{14, 3, 61, 5})},
      {"point 2d wgs84", Value(Point2D{4326, 13.4, 52.5})},
      {"point 2d cartesian", Value(Point2D{7203, 1.0, -2.0})},
      {"point 3d", Value(Point3D{9157, 1.0, 2.0, 3.0})},
  };
  SyncSession session = d.session("neo4j");
  for (const auto& r : rows) {
    // One session serves every row, one query per value.
    auto result = session.run("RETURN $v AS v", Map{{"v", r.value}});
    ASSERT_TRUE(result.ok()) << r.name << ": " << result.error().text();
    ASSERT_EQ(result->records().size(), 1u) << r.name;
    // Neo4j does not keep the order of map keys.
    EXPECT_EQ(testing::sorted(result->records()[0].at(0)), testing::sorted(r.value)) << r.name;
  }
}

TEST(SyncDriverIntegration, GraphValuesAndTheirPlainForms) {
  REQUIRE_FIXTURE(f);
  SyncDriver d = driver_for(f);
  SyncSession session = d.session("neo4j");
  auto result = session.run(
      "CREATE p = (a:VelmarisBoltTest {name: 'a'})-[r:KNOWS {w: 1}]->(b:VelmarisBoltTest {name: 'b'}) "
      "RETURN a, r, p");
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Cleanup runs before the checks, so an ASSERT that ends the test early leaves no test nodes
  // behind.
  auto cleanup = session.run("MATCH (n:VelmarisBoltTest) DETACH DELETE n");
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().text();
  ASSERT_EQ(result->records().size(), 1u);
  const List& rec = result->records()[0];
  ASSERT_NE(rec.at(0).get_if<Node>(), nullptr);
  EXPECT_FALSE(rec.at(0).get_if<Node>()->element_id.empty());
  // The index is built from the record's own values and passed to to_json; with it, as the
  // expected text shows, a node renders as its property map and a relationship as [start, type,
  // end] with its endpoints' properties. The path holds one relationship, so it renders like `r`.
  GraphIndex index;
  const Value record(rec);
  index.add(record);
  EXPECT_EQ(json::dumps(to_json(record, &index)),
            R"([{"name": "a"}, [{"name": "a"}, "KNOWS", {"name": "b"}], [{"name": "a"}, "KNOWS", {"name": "b"}]])");

  // Each counter as name=value followed by a space, so a search for "nodes_created=2 " cannot
  // match a value such as 20.
  const auto counter_text = [](const SyncResult& r) {
    std::string out;
    for (const auto& [name, value] : r.summary().counters) out += name + "=" + json::dumps(to_json(value)) + " ";
    return out;
  };
  const std::string created = counter_text(*result);
  EXPECT_NE(created.find("nodes_created=2 "), std::string::npos) << created;
  EXPECT_NE(created.find("relationships_created=1 "), std::string::npos) << created;
  EXPECT_NE(created.find("labels_added=2 "), std::string::npos) << created;
  // No '-' anywhere: no counter in this result is negative.
  EXPECT_EQ(created.find('-'), std::string::npos) << created;
  EXPECT_NE(counter_text(*cleanup).find("nodes_deleted=2 "), std::string::npos) << counter_text(*cleanup);
  // A query that changes nothing reports no counters.
  auto nothing = session.run("RETURN 1");
  ASSERT_TRUE(nothing.ok());
  // The counters list is empty, not a list of zeros.
  EXPECT_TRUE(nothing->summary().counters.empty()) << counter_text(*nothing);
}

TEST(SyncDriverIntegration, ServerErrorsComeBackByKindAndTheConnectionRecovers) {
  REQUIRE_FIXTURE(f);
  SyncDriver d = driver_for(f);
  SyncSession session = d.session("neo4j");
  // Invalid syntax: a client error whose text carries the code and the message in braces.
  auto bad = session.run("RETURN $x +* 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::client);
  EXPECT_EQ(bad.error().code, "Neo.ClientError.Statement.SyntaxError");
  EXPECT_NE(bad.error().text().find("{code: Neo.ClientError.Statement.SyntaxError} {message: "), std::string::npos)
      << bad.error().text();
  // The same driver goes on working after the failure.
  auto good = session.run("RETURN 1 AS one");
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->records().at(0).at(0), Value(1));

  // An unknown database is also a client error; only the presence of "Database" in the code is
  // checked, not the exact code.
  auto missing_db = d.session("velmaris_no_such_db").run("RETURN 1");
  ASSERT_FALSE(missing_db.ok());
  EXPECT_EQ(missing_db.error().kind, ErrorKind::client);
  EXPECT_NE(missing_db.error().code.find("Database"), std::string::npos) << missing_db.error().text();
}

TEST(SyncDriverIntegration, WrongPasswordIsAConnectionErrorNamingTheAddress) {
  REQUIRE_FIXTURE(f);
  // The wrong password comes through driver_for's override; the failure is a connection error, not
  // a client error, and its text names the host and port parsed from the fixture URI.
  SyncDriver d = driver_for(f, "definitely-not-the-password");
  const Status s = d.verify_connectivity();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::connection);
  EXPECT_EQ(s.error().code, "Neo.ClientError.Security.Unauthorized");
  auto uri = Uri::parse(f.uri);
  ASSERT_TRUE(uri.ok());
  EXPECT_NE(s.error().text().find(uri->address.text()), std::string::npos) << s.error().text();
}

TEST(SyncDriverIntegration, ClosedPortIsAConnectionErrorNamingTheAddress) {
  REQUIRE_FIXTURE(f);
  // Port 1 on loopback: nothing listens there.
  auto d = SyncDriver::create("bolt://127.0.0.1:1", {"neo4j", f.password}, {std::chrono::seconds(5), std::chrono::seconds(60)});
  ASSERT_TRUE(d.ok());
  const Status s = d->verify_connectivity();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::connection);
  EXPECT_NE(s.error().text().find("Could not connect to Neo4j at 127.0.0.1:1"), std::string::npos)
      << s.error().text();
}

TEST(SyncDriverIntegration, RoutingSchemeServesASingleInstance) {
  REQUIRE_FIXTURE(f);
  auto uri = Uri::parse(f.uri);
  ASSERT_TRUE(uri.ok());
  auto d = SyncDriver::create("neo4j://" + uri->address.text(), {"neo4j", f.password});
  ASSERT_TRUE(d.ok());
  auto r = d->session("neo4j").run("RETURN 2 AS two");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->records().at(0).at(0), Value(2));
}

// Against a TLS-only server with a self-signed certificate for localhost, named by
// VELMARIS_TEST_NEO4J_TLS_URI (a bolt+ssc:// URI) with VELMARIS_TEST_NEO4J_TLS_PASSWORD (else the
// main fixture's password). Skipped without it.
std::optional<Address> tls_fixture() {
  const char* uri = std::getenv("VELMARIS_TEST_NEO4J_TLS_URI");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  // Only the address is used; the tests build their own URIs on it with each scheme. A malformed
  // variable is recorded as a failure and the test then skips.
  auto parsed = Uri::parse(uri);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text();
  if (!parsed.ok()) return std::nullopt;
  return parsed->address;
}

TEST(SyncDriverTlsIntegration, SchemesAgainstATlsOnlyServer) {
  const auto address = tls_fixture();
  if (!address) GTEST_SKIP() << "VELMARIS_TEST_NEO4J_TLS_URI is not set";
  const char* password = std::getenv("VELMARIS_TEST_NEO4J_TLS_PASSWORD");
  // The main password is used only when the TLS variable is unset; an empty TLS password is used
  // as it is.
  if (password == nullptr) password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
  const Auth auth{"neo4j", password ? password : ""};
  const SyncDriverConfig config{std::chrono::seconds(10), std::chrono::seconds(60)};
  const std::string port = ":" + std::to_string(address->port);

  // +ssc accepts the self-signed certificate, over the name and over the address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto d = SyncDriver::create("bolt+ssc://" + host + port, auth, config);
    ASSERT_TRUE(d.ok());
    auto r = d->session("neo4j").run("RETURN 'tls' AS t");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().text();
    EXPECT_EQ(r->records().at(0).at(0), Value("tls"));
  }
  // +s verifies against the system CAs, which do not know this certificate.
  auto verified = SyncDriver::create("bolt+s://localhost" + port, auth, config);
  ASSERT_TRUE(verified.ok());
  const Status refused = verified->verify_connectivity();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::connection);
  EXPECT_NE(refused.error().text().find("TLS handshake failed"), std::string::npos) << refused.error().text();
  // The TLS failure names the host and port it tried.
  EXPECT_NE(refused.error().text().find("localhost" + port), std::string::npos) << refused.error().text();
  // Plain bolt:// is refused by a server that requires TLS.
  auto plain = SyncDriver::create("bolt://localhost" + port, auth, config);
  ASSERT_TRUE(plain.ok());
  const Status plain_status = plain->verify_connectivity();
  ASSERT_FALSE(plain_status.ok());
  EXPECT_EQ(plain_status.error().kind, ErrorKind::connection);
  // The error comes from the connection phase, with the address in its text.
  EXPECT_NE(plain_status.error().text().find("Could not connect to Neo4j at localhost" + port), std::string::npos)
      << plain_status.error().text();
}

}  // namespace
}  // namespace bolt
