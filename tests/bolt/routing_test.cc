// Routing and failover of the Neo4j client against a scripted three-member cluster on
// loopback (tests/bolt_stub/bolt_stub.py): member m0 starts as the writer, m1 and m2 as
// readers, all three route. Every query answers one record naming the member that ran it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/bolt/async_testing.h"
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/bolt/driver.h"
#include "lib/bolt/sync_driver.h"

namespace bolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The stub cluster as a child process, driven through its standard input and output.
class StubCluster {
 public:
  StubCluster() {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    // This branch runs only in the child. It moves its pipe ends onto its standard input and
    // output. It closes the ends it does not use, so that the parent closing its write end really
    // gives the stub end of input. It runs only until exec succeeds: _exit(127) keeps a failed
    // exec from running on as a copy of the test binary.
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execlp("python3", "python3", VELMARIS_BOLT_STUB, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // These are the parent's own ends, wrapped as stdio streams so that commands go out with fputs
    // and answers come back with fgets.
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    // The constructor blocks here until the stub prints its first line, or until the stream ends,
    // which gives an empty string.
    std::istringstream ready(line());
    std::string word;
    ready >> word;
    EXPECT_EQ(word, "READY") << "the stub did not start";
    int port = 0;
    while (ready >> port) ports_.push_back(port);
    EXPECT_EQ(ports_.size(), 3u);
  }
  // Closing in_ must come before waitpid. The stub only ends once its input closes, and waitpid
  // waits for that end and reaps the child.
  ~StubCluster() {
    if (in_) std::fclose(in_);  // the stub ends when its standard input closes
    if (out_) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one command; returns the stub's one-line answer.
  std::string command(const std::string& text) {
    // The newline ends the command. The flush is needed because a stdio stream on a pipe is
    // buffered: without it the stub never sees the command, and line() would wait for ever.
    std::fputs((text + "\n").c_str(), in_);
    std::fflush(in_);
    return line();
  }
  // A wrong answer is a fatal failure, but it only returns from ok() itself. The calling test goes
  // on.
  void ok(const std::string& text) { ASSERT_EQ(command(text), "ok") << text; }

  // at() throws for a member number past the ports read from the greeting. uri() defaults to
  // member 0, so drivers made by the fixture bootstrap from the first writer.
  std::string address(int member) const { return "127.0.0.1:" + std::to_string(ports_.at(member)); }
  std::string uri(int member = 0) const { return "neo4j://" + address(member); }

  // Member name -> its log entries since the last clear.
  std::map<std::string, std::vector<std::string>> log() {
    // The stub answers "log" with one line holding a JSON object, each member name mapped to an
    // array of strings.
    std::map<std::string, std::vector<std::string>> out;
    const auto parsed = nlohmann::json::parse(command("log"));
    for (const auto& [name, entries] : parsed.items()) out[name] = entries.get<std::vector<std::string>>();
    return out;
  }
  // How many ROUTE requests the whole cluster answered.
  int routes() {
    // rfind(prefix, 0) == 0 is a prefix test. This counts every entry starting with "ROUTE" across
    // all members since the last "clear".
    int n = 0;
    for (const auto& [member, entries] : log()) {
      for (const auto& entry : entries) n += entry.rfind("ROUTE", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // The log entries of one member.
  std::vector<std::string> log_of(const std::string& member) {
    const auto entries = log();
    const auto it = entries.find(member);
    // A missing member gives a one-entry sentinel instead of an empty vector, so a comparison with
    // any real expected log fails visibly.
    return it == entries.end() ? std::vector<std::string>{"no such member"} : it->second;
  }
  // How many log entries of `member` begin with `prefix`.
  int count(const std::string& member, const std::string& prefix) {
    int n = 0;
    const auto entries = log();
    const auto it = entries.find(member);
    // -1 marks an unknown member, kept apart from a member with no matching entries (0).
    if (it == entries.end()) return -1;
    for (const auto& entry : it->second) n += entry.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::string line() {
    // The line is read into a 64 KiB stack buffer. The trailing newline is stripped, and end of
    // stream or a read error gives an empty string.
    char buf[1 << 16];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::vector<int> ports_;
};

// Every test gets a fresh stub cluster and its own io_context. stub_ is declared first, so it is
// built before the driver's executor exists and destroyed after io_.
class RoutingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> make(const std::string& password = "secret", DriverConfig config = {}) {
    // The 5 s connection timeout replaces whatever the caller set, so every fixture driver has the
    // same bound on connecting.
    config.connection_timeout = 5s;
    auto d = Driver::create(io_.get_executor(), stub_.uri(), {"neo4j", password}, config);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return std::move(d).value();
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // run() drives io_ until this one awaitable finishes and hands back its value. That lets the
    // synchronous test bodies call the asynchronous driver.
    return bolt::testing::run_to_completion(io_, std::move(work));
  }

  // The member that served a query, or the error text.
  std::string member_of(const Result<QueryResult>& r) {
    // Each stub query answers one record whose first field is the serving member's name. The other
    // outcomes become distinct strings, so an EXPECT_EQ on a member name prints what actually
    // happened.
    if (!r.ok()) return "error: " + r.error().text();
    if (r->records.size() != 1 || r->records[0].empty()) return "no record";
    const auto* name = r->records[0][0].get_if<std::string>();
    return name ? *name : "not text";
  }

  std::string query(Driver& d, Routing routing, std::string database = "neo4j") {
    QueryConfig config;
    config.database = std::move(database);
    config.routing = routing;
    return member_of(run(d.execute_query("RETURN 1", {}, config)));
  }

  StubCluster stub_;
  asio::io_context io_;
};

// Turns addresses into text so they compare directly with StubCluster::address strings.
std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

TEST_F(RoutingTest, VerifyConnectivityFetchesTheRoutingTable) {
  auto d = make();
  const Status s = run(d->verify_connectivity());
  ASSERT_TRUE(s.ok()) << s.error().text();
  // verify_connectivity asks m0, the URI's address, for exactly one table.
  EXPECT_EQ(stub_.count("m0", "ROUTE"), 1);
  // The empty name looks up the table fetched for the default database. The expected order is the
  // stub's own: m0 writes, m1 then m2 read, and all three route.
  const auto table = d->routing_table("");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(texts(table->writers), (std::vector<std::string>{stub_.address(0)}));
  EXPECT_EQ(texts(table->readers), (std::vector<std::string>{stub_.address(1), stub_.address(2)}));
  EXPECT_EQ(table->routers.size(), 3u);
}

TEST_F(RoutingTest, ReadsSpreadOverTheReadersAndWritesGoToTheWriter) {
  auto d = make();
  std::map<std::string, int> served;
  for (int i = 0; i < 10; ++i) ++served[query(*d, Routing::read)];
  // Ten reads split exactly 5 and 5 over the two readers, and none reaches m0. The stub logs the
  // access mode as "RUN r" or "RUN w".
  EXPECT_EQ(served, (std::map<std::string, int>{{"m1", 5}, {"m2", 5}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query(*d, Routing::write), "m0");
  // Reads were sent with access mode "r", writes without.
  EXPECT_EQ(stub_.count("m1", "RUN r"), 5);
  EXPECT_EQ(stub_.count("m0", "RUN w"), 3);
  EXPECT_EQ(stub_.count("m0", "RUN r"), 0);
  // One table served all of it.
  EXPECT_EQ(stub_.count("m0", "ROUTE"), 1);

  // The synchronous driver routes the same way: reads on a read session, writes by default.
  auto sync = SyncDriver::create(stub_.uri(), {"neo4j", "secret"});
  ASSERT_TRUE(sync.ok());
  std::set<std::string> readers;
  for (int i = 0; i < 4; ++i) {
    auto r = sync->session("neo4j", AccessMode::read).run("RETURN 1");
    ASSERT_TRUE(r.ok()) << r.error().text();
    readers.insert(*r->records().at(0).at(0).get_if<std::string>());
  }
  EXPECT_EQ(readers, (std::set<std::string>{"m1", "m2"}));
  auto w = sync->session("neo4j").run("RETURN 1");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->records().at(0).at(0), Value("m0"));
}

TEST_F(RoutingTest, AReaderThatDiesIsDeactivatedAndTheQueryRunsOnTheOther) {
  struct Row {
    const char* name;
    bool sync;
  } rows[] = {{"managed transaction, async driver", false}, {"auto-commit, sync driver", true}};
  for (const auto& row : rows) {
    StubCluster stub;
    auto d = Driver::create(io_.get_executor(), stub.uri(), {"neo4j", "secret"});
    auto sync = SyncDriver::create(stub.uri(), {"neo4j", "secret"});
    ASSERT_TRUE(d.ok() && sync.ok());
    const auto read = [&]() -> std::string {
      if (row.sync) {
        auto r = sync->session("neo4j", AccessMode::read).run("RETURN 1");
        if (!r.ok()) return "error: " + r.error().text();
        return *r->records().at(0).at(0).get_if<std::string>();
      }
      return query(**d, Routing::read);
    };
    // Both readers serve once, so each holds an idle pooled connection.
    std::set<std::string> warm{read(), read()};
    ASSERT_EQ(warm, (std::set<std::string>{"m1", "m2"})) << row.name;
    // "die 1" takes m1 down. Every later read must land on m2, and the 900 ms bound shows the dead
    // pooled connection was dropped without a retry pause.
    stub.ok("die 1");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(), "m2") << row.name << ", read " << i;
    // The dead reader cost no back-off pause: its pooled connection failed before any answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << row.name;
    // Only the asynchronous driver's table is inspected. After the failure m1 must be gone from
    // both the readers and the routers: 3 routers become 2.
    const auto table = row.sync ? std::optional<RoutingTable>() : (*d)->routing_table("neo4j");
    if (!row.sync) {
      ASSERT_TRUE(table.has_value());
      EXPECT_EQ(texts(table->readers), (std::vector<std::string>{stub.address(2)})) << row.name;
      EXPECT_EQ(table->routers.size(), 2u) << row.name;
    }
  }
}

TEST_F(RoutingTest, AReaderThatCannotBeReachedIsSkipped) {
  auto d = make();
  ASSERT_TRUE(run(d->verify_connectivity()).ok());
  // Only m0 had a connection, from verify_connectivity. Killing m2 now means the first try to
  // reach it is a failed connect, not a broken pooled connection.
  stub_.ok("die 2");  // no connection to m2 was ever opened
  for (int i = 0; i < 4; ++i) EXPECT_EQ(query(*d, Routing::read), "m1") << i;
  // The unreachable reader is removed from the table, leaving m1 as the only reader.
  EXPECT_EQ(texts(d->routing_table("neo4j").value_or(RoutingTable{}).readers),
            (std::vector<std::string>{stub_.address(1)}));
}

TEST_F(RoutingTest, NotALeaderDropsTheWriterRefreshesAndRetriesOnTheNewWriter) {
  auto d = make();
  ASSERT_EQ(query(*d, Routing::write), "m0");
  // Leadership moves to m1; m0 now refuses writes.
  stub_.ok("not_leader 0 on");
  stub_.ok("table writers=1 readers=0,2");
  stub_.ok("clear");
  // The write is refused once by m0. The driver drops m0 as writer, fetches one new table and
  // retries on m1, all inside one execute_query call.
  EXPECT_EQ(query(*d, Routing::write), "m1");
  EXPECT_EQ(stub_.count("m0", "REFUSED"), 1);
  EXPECT_EQ(stub_.routes(), 1);
  const auto table = d->routing_table("neo4j");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(texts(table->writers), (std::vector<std::string>{stub_.address(1)}));
  // Reads carry on against the readers the new table names.
  std::set<std::string> readers;
  for (int i = 0; i < 4; ++i) readers.insert(query(*d, Routing::read));
  // The new table's readers are m0 and m2, and four reads reach both of them.
  EXPECT_EQ(readers, (std::set<std::string>{"m0", "m2"}));
}

// Runs a query with `routing` and appends the member that served it (or the error text).
asio::awaitable<void> served_by(Driver& d, Routing routing, std::vector<std::string>& out) {
  QueryConfig config;
  config.database = "neo4j";
  config.routing = routing;
  auto r = co_await d.execute_query("RETURN 1", {}, config);
  // A single text field gives the member name. Any other success is "no member named", and a
  // failure is its error text. Several coroutines can append to the same vector, since io_ runs
  // them on one thread.
  const std::string* name = r.ok() && r->records.size() == 1 ? r->records[0][0].get_if<std::string>() : nullptr;
  out.push_back(name ? *name : r.ok() ? "no member named" : "error: " + r.error().text());
}

TEST_F(RoutingTest, QueriesThatFindTheTableMissingTogetherShareOneFetch) {
  auto d = make();
  std::vector<std::string> served;
  // Six queries are spawned before io_ runs, so all find no table at once. Even i writes and odd i
  // reads, which gives three of each.
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(io_, served_by(*d, i % 2 ? Routing::read : Routing::write, served), asio::detached);
  }
  // restart() clears any stopped state from an earlier run, so run() does not return at once.
  io_.restart();
  io_.run();
  ASSERT_EQ(served.size(), 6u);
  EXPECT_EQ(std::count(served.begin(), served.end(), "m0"), 3) << ::testing::PrintToString(served);
  EXPECT_EQ(std::count_if(served.begin(), served.end(), [](const std::string& m) { return m == "m1" || m == "m2"; }), 3)
      << ::testing::PrintToString(served);
  // All six queries are served from a single ROUTE request.
  EXPECT_EQ(stub_.routes(), 1);
}

TEST_F(RoutingTest, WhenTheQueryFetchingTheTableIsCancelledAWaitingOneFetchesIt) {
  // The stub holds back each ROUTE answer by 300 ms. The first coroutine is still waiting on its
  // fetch when it is cancelled at 100 ms.
  stub_.ok("route_delay 300");
  auto d = make();
  std::vector<std::string> served;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, served_by(*d, Routing::read, served), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io_, served_by(*d, Routing::read, served), asio::detached);
  asio::steady_timer later(io_, 100ms);
  later.async_wait([&](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
  io_.restart();
  io_.run_for(10s);
  // The assertion requires the cancelled query to append nothing. The waiting query must start its
  // own fetch, which makes two ROUTE requests in all, and it is served by a reader.
  ASSERT_EQ(served.size(), 1u) << ::testing::PrintToString(served);
  EXPECT_TRUE(served[0] == "m1" || served[0] == "m2") << served[0];
  EXPECT_EQ(stub_.routes(), 2);
}

TEST_F(RoutingTest, ACancelledQueryLeavesItsServerInTheTable) {
  auto d = make();
  ASSERT_TRUE(run(d->verify_connectivity()).ok());
  std::vector<std::string> served;
  asio::cancellation_signal cancel;
  QueryConfig config;
  config.database = "neo4j";
  config.routing = Routing::read;
  asio::co_spawn(
      io_,
      [](Driver& d, QueryConfig config, std::vector<std::string>& out) -> asio::awaitable<void> {
        // "SLEEP 2000" keeps the reader busy for 2 s. The cancel comes at 200 ms, so finishing
        // under 1500 ms shows the driver stopped waiting for the answer.
        auto r = co_await d.execute_query("SLEEP 2000", {}, config);
        out.push_back(r.ok() ? "answered" : r.error().text());
      }(*d, config, served),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer later(io_, 200ms);
  later.async_wait([&](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io_.restart();
  io_.run_for(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the cancelled query ran on";
  EXPECT_TRUE(served.empty()) << ::testing::PrintToString(served);
  const auto table = d->routing_table("neo4j");
  ASSERT_TRUE(table.has_value());
  // A cancelled query is not taken as a server failure: both readers and all three routers stay in
  // the table.
  EXPECT_EQ(table->readers.size(), 2u);
  EXPECT_EQ(table->routers.size(), 3u);
}

TEST_F(RoutingTest, AnExpiredTableIsFetchedAgain) {
  // ttl=1 gives a one-second table. Two quick writes reuse it, as the single ROUTE on m0 shows.
  stub_.ok("table ttl=1");
  auto d = make();
  EXPECT_EQ(query(*d, Routing::write), "m0");
  EXPECT_EQ(query(*d, Routing::write), "m0");
  EXPECT_EQ(stub_.count("m0", "ROUTE"), 1) << "a fresh table is reused";
  stub_.ok("table writers=2 readers=1 ttl=300");
  // The sleep of 1100 ms passes the 1 s lifetime. The next write must fetch the table again and go
  // to its new writer m2. The count of 2 is over the whole run, since the log was never cleared.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(query(*d, Routing::write), "m2");
  EXPECT_EQ(stub_.routes(), 2);
}

TEST_F(RoutingTest, RefreshAsksTheKnownRoutersWhenTheInitialAddressIsGone) {
  stub_.ok("table ttl=1");
  auto d = make();
  EXPECT_EQ(query(*d, Routing::read).substr(0, 1), "m");
  // The first table, fetched from m0, named all three routers. Once m0 is gone and the table has
  // expired, the refresh must go through m1 or m2, and exactly one of them answers ROUTE.
  stub_.ok("die 0");  // the URI's own address
  stub_.ok("table writers=1 readers=2 routers=1,2 ttl=300");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(query(*d, Routing::write), "m1");
  EXPECT_EQ(stub_.count("m1", "ROUTE") + stub_.count("m2", "ROUTE"), 1);
}

TEST_F(RoutingTest, ATableWithoutWritersStillServesReads) {
  // The table has an empty writer list. The 1500 ms retry budget keeps the failing write short.
  stub_.ok("table writers= readers=1,2");
  DriverConfig config;
  config.max_retry_time = 1500ms;
  auto d = make("secret", config);
  std::set<std::string> readers;
  for (int i = 0; i < 4; ++i) readers.insert(query(*d, Routing::read));
  EXPECT_EQ(readers, (std::set<std::string>{"m1", "m2"}));
  const auto start = std::chrono::steady_clock::now();
  const std::string write = query(*d, Routing::write);
  EXPECT_NE(write.find("No writer is available for database 'neo4j'"), std::string::npos) << write;
  // Retried (a leader may be elected meanwhile) within the retry time, then given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // At least two ROUTE requests show that each write retry fetched the table again, hoping for a
  // new writer.
  EXPECT_GE(stub_.count("m0", "ROUTE"), 2);
  // Once a writer appears, writes go through.
  stub_.ok("table writers=0");
  // Once the stub's table names m0 as writer, the next write's fetch finds it and succeeds.
  EXPECT_EQ(query(*d, Routing::write), "m0");
}

TEST_F(RoutingTest, DiscoveryFailsFastOnAnUnknownDatabaseOrRefusedCredentials) {
  {
    auto d = make();
    const auto start = std::chrono::steady_clock::now();
    // An unknown database is a client error and is not retried. There is exactly one "ROUTE
    // missing" and an answer within 900 ms.
    auto r = run(d->execute_query("RETURN 1", {}, {"missing", Routing::read, std::nullopt}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::client);
    EXPECT_EQ(r.error().code, "Neo.ClientError.Database.DatabaseNotFound");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "not retried";
    EXPECT_EQ(stub_.count("m0", "ROUTE missing"), 1);
  }
  {
    // Refused credentials fail the whole discovery as a connection error that names m0's address.
    // No CONNECT reaches m1 or m2, so the other routers are not tried.
    auto d = make("wrong");
    const auto start = std::chrono::steady_clock::now();
    const Status s = run(d->verify_connectivity());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::connection);
    EXPECT_EQ(s.error().code, "Neo.ClientError.Security.Unauthorized");
    EXPECT_NE(s.error().text().find(stub_.address(0)), std::string::npos) << s.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(stub_.count("m1", "CONNECT") + stub_.count("m2", "CONNECT"), 0) << "no other router asked";
  }
}

// Streaming, batch by batch, against a member that answers "ROWS N" with N records.
TEST_F(RoutingTest, AStreamPullsOneBatchAtATime) {
  auto d = SyncDriver::create("bolt://" + stub_.address(1), {"neo4j", "secret"});
  ASSERT_TRUE(d.ok());
  struct Row {
    const char* name;
    std::int64_t rows;
    std::int64_t fetch;
    std::vector<std::string> pulls;
  } rows[] = {
      {"three batches, the last one short", 2500, 1000, {"PULL 1000", "PULL 1000", "PULL 1000"}},
      {"an exact multiple needs no extra batch", 2000, 1000, {"PULL 1000", "PULL 1000"}},
      {"fetch size -1 pulls everything", 2500, -1, {"PULL -1"}},
      {"no records", 0, 1000, {"PULL 1000"}},
  };
  for (const auto& row : rows) {
    stub_.ok("clear");
    auto stream = d->session().stream("ROWS " + std::to_string(row.rows), {}, row.fetch);
    ASSERT_TRUE(stream.ok()) << row.name << ": " << stream.error().text();
    EXPECT_EQ(stream->keys(), (std::vector<std::string>{"i"})) << row.name;
    std::int64_t expected = 1;
    std::size_t most_buffered = 0;
    // Each record's i must equal its position. Buffered records stay below fetch: after the first
    // next() of a 1000 batch, 999 remain. So at most one batch is held at a time.
    for (;;) {
      auto r = stream->next();
      ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().text();
      // An empty optional marks the end of the stream.
      if (!r.value()) break;
      ASSERT_EQ(*r.value()->find("i"), Value(expected)) << row.name;
      ++expected;
      most_buffered = std::max(most_buffered, stream->buffered());
    }
    EXPECT_EQ(expected - 1, row.rows) << row.name;
    if (row.fetch > 0) {
      EXPECT_LT(most_buffered, static_cast<std::size_t>(row.fetch)) << row.name;
    }
    std::vector<std::string> pulls;
    for (const auto& entry : stub_.log_of("m1"))
      if (entry.rfind("PULL", 0) == 0 || entry.rfind("DISCARD", 0) == 0) pulls.push_back(entry);
    EXPECT_EQ(pulls, row.pulls) << row.name;
  }
  // Left after 10 records: the rest is discarded and the connection serves the next query.
  stub_.ok("clear");
  {
    // The stream is dropped at the end of this scope after 10 of 5000 records. The log shows one
    // PULL and then DISCARD -1, and the next query reuses the same single connection.
    auto stream = d->session().stream("ROWS 5000", {}, 1000);
    ASSERT_TRUE(stream.ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream->next().ok());
  }
  auto after = d->session().run("RETURN 1");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->records().at(0).at(0), Value("m1"));
  EXPECT_EQ(d->connections_opened(), 1u);
  const std::vector<std::string> entries = stub_.log_of("m1");
  EXPECT_EQ(entries, (std::vector<std::string>{"RUN w ROWS 5000", "PULL 1000", "DISCARD -1", "RUN w RETURN 1",
                                               "PULL 1000"}));
}

// A server that closed a pooled connection while it was idle costs one new connection, not
// a failed query; a server that is gone still fails the query, with the reason of the
// attempt on a new connection.
TEST_F(RoutingTest, APooledConnectionClosedWhileIdleIsReplacedOnce) {
  struct Row {
    const char* name;
    std::string uri;
    bool async;
    std::size_t opened;  // connections after the first query (neo4j:// adds the router's)
  } rows[] = {
      {"bolt:// sync", "bolt://" + stub_.address(1), false, 1},
      {"neo4j:// sync", stub_.uri(0), false, 2},
      {"bolt:// async managed", "bolt://" + stub_.address(1), true, 1},
  };
  for (const auto& row : rows) {
    auto sync = SyncDriver::create(row.uri, {"neo4j", "secret"});
    auto async = Driver::create(io_.get_executor(), row.uri, {"neo4j", "secret"});
    ASSERT_TRUE(sync.ok() && async.ok());
    const auto read = [&]() -> std::string {
      if (row.async) return query(**async, Routing::read);
      auto r = sync->session("neo4j", AccessMode::read).run("RETURN 1");
      if (!r.ok()) return "error: " + r.error().text();
      return *r->records().at(0).at(0).get_if<std::string>();
    };
    const auto opened = [&] { return row.async ? (*async)->connections_opened() : sync->connections_opened(); };
    ASSERT_EQ(read().substr(0, 1), "m") << row.name;
    ASSERT_EQ(opened(), row.opened) << row.name;
    // "drop" closes the idle pooled connections on both readers. The next read must succeed
    // without a back-off pause and open exactly one new connection.
    for (const char* m : {"1", "2"}) stub_.ok(std::string("drop ") + m);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read().substr(0, 1), "m") << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << row.name << ": no back-off pause";
    EXPECT_EQ(opened(), row.opened + 1) << row.name;
  }
  // The member is gone: the query fails with the new connection's error.
  auto sync = SyncDriver::create("bolt://" + stub_.address(1), {"neo4j", "secret"});
  ASSERT_TRUE(sync.ok());
  ASSERT_TRUE(sync->session("neo4j").run("RETURN 1").ok());
  // With m1 killed, the failed query reports the error of the attempt on a new connection: "Could
  // not connect to Neo4j at" m1's address.
  stub_.ok("die 1");
  auto r = sync->session("neo4j").run("RETURN 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::connection);
  EXPECT_NE(r.error().text().find("Could not connect to Neo4j at " + stub_.address(1)), std::string::npos)
      << r.error().text();
}

// The writer restarts while a write waits: the managed transaction pauses and tries again
// until the member listens again on its port, well inside the retry budget.
TEST_F(RoutingTest, AWriterThatRestartsServesTheRetriedWrite) {
  auto d = make();
  ASSERT_EQ(query(*d, Routing::write), "m0");
  stub_.ok("die 0");
  // A second thread restarts m0 after 1500 ms. The main thread stays inside query() until the
  // join, so only one thread at a time writes commands to the stub.
  std::thread restart([this] {
    std::this_thread::sleep_for(1500ms);
    stub_.ok("start 0");
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string served = query(*d, Routing::write);
  const auto took = std::chrono::steady_clock::now() - start;
  restart.join();
  EXPECT_EQ(served, "m0");
  // The write waits out the outage, so it takes at least 1500 ms, and it still ends on m0 inside
  // the default retry budget.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 30s) << "the default retry budget";
}

// A cluster that stays down: the retries go on until the budget ends and no longer; the last
// pause is cut to end with the budget, so the answer comes when the budget ends.
TEST_F(RoutingTest, AClusterThatStaysDownIsGivenUpWhenTheRetryBudgetEnds) {
  DriverConfig config;
  config.max_retry_time = 2500ms;
  auto d = make("secret", config);
  ASSERT_EQ(query(*d, Routing::read).substr(0, 1), "m");
  // All three members are killed after a first read. Every router and reader now fails, and the
  // read keeps retrying until the 2500 ms budget is spent.
  for (const char* m : {"0", "1", "2"}) stub_.ok(std::string("die ") + m);
  const auto start = std::chrono::steady_clock::now();
  QueryConfig read;
  read.database = "neo4j";
  read.routing = Routing::read;
  const Result<QueryResult> r = run(d->execute_query("RETURN 1", {}, read));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::connection);
  EXPECT_GE(took, config.max_retry_time);
  EXPECT_LT(took, config.max_retry_time + 5s);
}

TEST_F(RoutingTest, NoRouterReachableNamesWhatWasTried) {
  auto d = Driver::create(io_.get_executor(), "neo4j://127.0.0.1:1", {"neo4j", "secret"});
  ASSERT_TRUE(d.ok());
  const Status s = run((*d)->verify_connectivity());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::connection);
  EXPECT_NE(s.error().text().find("Could not fetch a routing table for database '(default)' from any router "
                                  "(tried 127.0.0.1:1)"),
            std::string::npos)
      << s.error().text();
}

}  // namespace
}  // namespace bolt
