// The asynchronous driver against a real Neo4j named by VELMARIS_TEST_NEO4J_URI and
// VELMARIS_TEST_NEO4J_PASSWORD; skipped without them, failing when they name no server.
#include "lib/bolt/driver.h"

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "lib/bolt/async_testing.h"
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "lib/bolt/connection.h"
#include "lib/bolt/routing.h"
#include "lib/bolt/uri.h"
#include "lib/json/json.h"

namespace bolt {
namespace {

namespace asio = boost::asio;

class DriverIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("VELMARIS_TEST_NEO4J_URI");
    const char* password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
    // An unset or empty URI skips the test, while a missing password becomes the empty string, so
    // a server that demands a password fails the test instead of skipping it.
    if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "VELMARIS_TEST_NEO4J_URI is not set";
    uri_ = uri;
    password_ = password ? password : "";
  }

  std::unique_ptr<Driver> make(DriverConfig config = {}) {
    // Every driver runs on the executor of the one io_context that this thread drives, which meets
    // the driver's rule that handlers never run concurrently. create opens nothing, so an
    // unreachable server only shows up at the first query.
    auto d = Driver::create(io_.get_executor(), uri_, {"neo4j", password_}, config);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return std::move(d).value();
  }

  // Runs the coroutine to completion on the test's loop.
  template <class T>
  T run(asio::awaitable<T> work) {
    return bolt::testing::run_to_completion(io_, std::move(work));
  }

  asio::io_context io_;
  std::string uri_;
  std::string password_;
};

TEST_F(DriverIntegration, ReadRoutingMakesTheServerRefuseWrites) {
  auto d = make();
  // The braced QueryConfig sets database, routing and timeout_seconds; fetch_size and
  // max_result_bytes keep their defaults. The refusal is a client error, which is not retried, so
  // it comes back at once.
  auto r = run(d->execute_query("CREATE (:VelmarisBoltTest)", {}, {"neo4j", Routing::read, std::nullopt}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::client);
  EXPECT_EQ(r.error().code, "Neo.ClientError.Statement.AccessMode");
  EXPECT_NE(r.error().text().find("Writing in read access mode not allowed"), std::string::npos) << r.error().text();
  // Reads go through in read mode.
  auto ok = run(d->execute_query("MATCH (n:VelmarisBoltTest) RETURN count(n) AS c", {}, {"neo4j", Routing::read, std::nullopt}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The count is 0 because the CREATE above was refused and the write test deletes its nodes when
  // it ends.
  EXPECT_EQ(ok->maps().at(0), (Map{{"c", Value(0)}}));
}

// try_next() hands out what a batch brought, in order, and leaves to next() the fetching of a
// batch and the last record of a finished result, whose hand-out gives the connection back.
TEST_F(DriverIntegration, TryNextHandsOutBufferedRecordsOnly) {
  auto d = make();
  QueryConfig config;
  config.database = "neo4j";
  config.fetch_size = 3;
  auto cursor = run(d->stream("UNWIND range(1, 5) AS i RETURN i", {}, config));
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  const auto next = [&]() -> Value {
    auto r = run(cursor->next());
    EXPECT_TRUE(r.ok() && r.value());
    return r.ok() && r.value() ? r.value()->at(0) : Value();
  };
  const auto try_next = [&]() -> std::optional<Value> {
    auto r = cursor->try_next();
    if (!r) return std::nullopt;
    return r->at(0);
  };
  // fetch_size 3 over 5 rows: the first next() sends a PULL for records 1 to 3 and returns 1, and
  // try_next() then hands out 2 and 3 from the buffer.
  EXPECT_EQ(try_next(), std::nullopt) << "nothing has been fetched yet";
  EXPECT_EQ(next(), Value(1));
  EXPECT_EQ(try_next(), Value(2));
  EXPECT_EQ(try_next(), Value(3));
  EXPECT_EQ(try_next(), std::nullopt) << "the batch is used up";
  // The second PULL brings 4 and 5, so batches() is 2.
  EXPECT_EQ(next(), Value(4));
  EXPECT_EQ(cursor->batches(), 2u);
  // Record 5 ends the result, and handing it out gives the connection back, so only next() may
  // return it: idle goes from 0 to 1.
  EXPECT_EQ(try_next(), std::nullopt) << "the last record of the result";
  EXPECT_EQ(d->idle_connections(), 0u);
  EXPECT_EQ(next(), Value(5));
  EXPECT_EQ(d->idle_connections(), 1u);
  auto end = run(cursor->next());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_FALSE(cursor->summary().has_more);
}

TEST_F(DriverIntegration, TransactionTimeoutEndsALongQueryWithTheServersError) {
  auto d = make();
  const auto start = std::chrono::steady_clock::now();
  // The scan keeps the server busy far past the 0.5 s transaction timeout. The server then ends
  // the transaction with a Neo.ClientError.Transaction code, and that client error is not retried.
  auto r = run(d->execute_query(
      "UNWIND range(1, 2000000000) AS x WITH x WHERE x < 0 RETURN count(x) AS c", {},
      {"neo4j", Routing::read, 0.5}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::client) << r.error().text();
  EXPECT_NE(r.error().code.find("Neo.ClientError.Transaction."), std::string::npos) << r.error().text();
  // Ending well under 20 s shows that neither the full scan nor the 30 s retry window was waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(DriverIntegration, WriteCountersAndPlainGraphValues) {
  auto d = make();
  auto created = run(d->execute_query(
      "CREATE p = (a:VelmarisBoltTest {name: $a})-[:KNOWS]->(b:VelmarisBoltTest {name: $b}) RETURN p",
      Map{{"a", Value("x")}, {"b", Value("y")}}, {"neo4j", Routing::write, std::nullopt}));
  ASSERT_TRUE(created.ok()) << created.error().text();
  std::string counters;
  // Each entry ends with a space, so "nodes_created=2 " cannot match a count such as 20.
  for (const auto& [name, value] : created->summary.counters) counters += name + "=" + json::dumps(to_json(value)) + " ";
  EXPECT_NE(counters.find("nodes_created=2 "), std::string::npos) << counters;
  EXPECT_NE(counters.find("relationships_created=1 "), std::string::npos) << counters;
  EXPECT_NE(counters.find("properties_set=2 "), std::string::npos) << counters;
  EXPECT_FALSE(created->summary.bookmark.empty());
  const auto plain = created->plain_maps();
  ASSERT_EQ(plain.size(), 1u);
  // In plain form the path alternates node property maps and relationship types.
  EXPECT_EQ(json::dumps(to_json(*plain[0].find("p"))), R"([{"name": "x"}, "KNOWS", {"name": "y"}])");
  // Deleting the test nodes here lets later count queries start from zero.
  auto deleted = run(d->execute_query("MATCH (n:VelmarisBoltTest) DETACH DELETE n", {}, {}));
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
}

// done and failed are plain ints shared by all the coroutines; they need no locking because only
// this thread runs io_.
asio::awaitable<void> echo(Driver& d, int i, int& done, int& failed) {
  // Built with set(): GCC 12 rejects a braced Map with literal keys inside a coroutine.
  Map parameters;
  parameters.set("i", i);
  QueryConfig config;
  config.database = "neo4j";
  config.routing = Routing::read;
  auto r = co_await d.execute_query("RETURN $i AS i", std::move(parameters), std::move(config));
  // Comparing the returned value with i shows that each concurrent query got its own answer.
  if (r.ok() && r->records.at(0).at(0) == Value(i)) {
    ++done;
  } else {
    ++failed;
  }
}

TEST_F(DriverIntegration, ConcurrentQueriesShareABoundedPool) {
  DriverConfig config;
  config.max_pool_size = 3;
  auto d = make(config);
  int done = 0;
  int failed = 0;
  // All 20 coroutines are only queued; none starts until io_.run() below.
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io_, echo(*d, i, done, failed), asio::detached);
  }
  // restart() clears any stopped state of io_, so run() processes the spawned work and returns
  // when all of it is done.
  io_.restart();
  io_.run();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(failed, 0);
  // With one server address, max_pool_size 3 caps how many connections are opened, so the other
  // queries wait for a connection to come back.
  EXPECT_LE(d->connections_opened(), 3u);
  // Every connection is back in the pool once all queries have finished.
  EXPECT_EQ(d->idle_connections(), d->connections_opened());
  run([](Driver& driver) -> asio::awaitable<int> {
    co_await driver.close();
    co_return 0;
  }(*d));
  EXPECT_EQ(d->idle_connections(), 0u);
}

// Bypasses the driver: it opens one connection, sends ROUTE for "neo4j", and parses the first
// response into a table stamped with the current time.
asio::awaitable<Result<RoutingTable>> fetch_table(asio::ssl::context& tls, ConnectionSettings settings) {
  auto c = co_await Connection::open(co_await asio::this_coro::executor, &tls, settings);
  if (!c.ok()) co_return c.error();
  Connection& connection = *c.value();
  Status sent = connection.protocol().route(*settings.routing, {}, "neo4j");
  if (!sent.ok()) co_return sent.error();
  auto e = co_await connection.next_event();
  // Closing before e is examined closes the connection whether the answer was a success, a failure
  // or an error.
  co_await connection.close();
  if (!e.ok()) co_return e.error();
  if (e->kind != ResponseKind::success) co_return e->error;
  co_return RoutingTable::parse(e->metadata, RoutingTable::Clock::now());
}

TEST_F(DriverIntegration, SingleInstanceRoutesToItself) {
  auto uri = Uri::parse(uri_);
  ASSERT_TRUE(uri.ok());
  ConnectionSettings settings;
  settings.address = uri->address;
  settings.auth = {"neo4j", password_};
  // The routing context carries the URI's address, the one the server is asked to route for.
  settings.routing = Map{{"address", Value(uri->address.text())}};
  asio::ssl::context tls(asio::ssl::context::tls_client);
  auto table = run(fetch_table(tls, settings));
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ(table->database, "neo4j");
  // The port is compared but not the host, since the host may be reported in another form; each
  // role must name exactly one member.
  for (const auto* role : {&table->routers, &table->readers, &table->writers}) {
    ASSERT_EQ(role->size(), 1u);
    EXPECT_EQ(role->front().port, uri->address.port);
  }
  // The table counts as fresh for writes because it has a writer and its TTL has only just
  // started.
  EXPECT_TRUE(table->fresh(AccessMode::write, RoutingTable::Clock::now()));
}

}  // namespace
}  // namespace bolt
