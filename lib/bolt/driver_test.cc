#include "lib/bolt/driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/bolt/async_testing.h"

namespace bolt {
namespace {

using std::chrono::milliseconds;

TEST(RetryDelayTest, WhichErrorsRunAgainAndWhen) {
  const Error transient = Error::from_server("Neo.TransientError.Transaction.DeadlockDetected", "d");
  const Error terminated = Error::from_server("Neo.TransientError.Transaction.Terminated", "t");
  const Error not_leader = Error::from_server("Neo.ClientError.Cluster.NotALeader", "n");
  const Error syntax = Error::from_server("Neo.ClientError.Statement.SyntaxError", "s");
  const Error lost = Error::connection("Connection to Neo4j at a:1 failed: reset", "a:1");
  Error refused = Error::connection("Neo4j at a:1 refused the connection during LOGON: no", "a:1");
  refused.code = "Neo.ClientError.Security.Unauthorized";
  const milliseconds max{30000};
  struct Row {
    const char* name;
    const Error& error;
    bool commit_sent;
    int attempt;
    milliseconds elapsed;
    double jitter;
    std::optional<milliseconds> want;
  } rows[] = {
      {"transient, first retry after 1 s", transient, false, 0, milliseconds(0), 0.0, milliseconds(1000)},
      {"delay doubles", transient, false, 3, milliseconds(5000), 0.0, milliseconds(8000)},
      {"jitter +20%", transient, false, 1, milliseconds(0), 1.0, milliseconds(2400)},
      {"jitter -20%", transient, false, 1, milliseconds(0), -1.0, milliseconds(1600)},
      {"jitter beyond range is clamped", transient, false, 0, milliseconds(0), 7.0, milliseconds(1200)},
      {"transient even after COMMIT was sent", transient, true, 0, milliseconds(0), 0.0, milliseconds(1000)},
      {"out of time", transient, false, 2, max, 0.0, std::nullopt},
      {"terminated is final", terminated, false, 0, milliseconds(0), 0.0, std::nullopt},
      {"not a leader retries", not_leader, false, 0, milliseconds(0), 0.0, milliseconds(1000)},
      {"client error is final", syntax, false, 0, milliseconds(0), 0.0, std::nullopt},
      {"lost connection before COMMIT", lost, false, 0, milliseconds(0), 0.0, milliseconds(1000)},
      {"lost connection during COMMIT is final", lost, true, 0, milliseconds(0), 0.0, std::nullopt},
      {"refused authentication is final", refused, false, 0, milliseconds(0), 0.0, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(retry_delay(r.error, r.commit_sent, r.attempt, r.elapsed, r.jitter, max), r.want) << r.name;
  }
}

// The pauses of a managed transaction that fails every time, as execute_query takes them:
// each attempt costs `attempt_cost`, then retry_delay says how long to wait. The schedule
// ends when retry_delay says no more.
std::vector<milliseconds> pauses_until_given_up(const Error& error, double jitter, milliseconds attempt_cost,
                                                milliseconds budget) {
  std::vector<milliseconds> pauses;
  milliseconds elapsed{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    elapsed += attempt_cost;
    const auto delay = retry_delay(error, false, attempt, elapsed, jitter, budget);
    if (!delay) break;
    pauses.push_back(*delay);
    elapsed += *delay;
  }
  return pauses;
}

TEST(RetryDelayTest, NoPauseEndsPastTheBudget) {
  const Error lost = Error::connection("Connection to Neo4j at a:1 failed: reset", "a:1");
  const milliseconds budget{30000};
  // The doubling pauses run until the budget; the last is cut to what is left, so the last
  // attempt starts when the budget ends, never later.
  EXPECT_EQ(pauses_until_given_up(lost, 0.0, milliseconds(0), budget),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                       milliseconds(15000)}));
  EXPECT_EQ(retry_delay(lost, false, 4, milliseconds(29900), 1.0, budget), milliseconds(100));
  EXPECT_EQ(retry_delay(lost, false, 0, milliseconds(29999), -1.0, budget), milliseconds(1));
  EXPECT_EQ(retry_delay(lost, false, 9, milliseconds(30001), 0.0, budget), std::nullopt);

  // Whatever the jitter and however long each attempt takes, the pauses and the attempts
  // before them never reach past the budget.
  for (double jitter : {-1.0, -0.3, 0.0, 0.5, 1.0}) {
    for (milliseconds cost : {milliseconds(0), milliseconds(7), milliseconds(450), milliseconds(2900)}) {
      const auto pauses = pauses_until_given_up(lost, jitter, cost, budget);
      milliseconds elapsed{0};
      for (std::size_t i = 0; i < pauses.size(); ++i) {
        elapsed += cost + pauses[i];
        EXPECT_LE(elapsed, budget) << "jitter " << jitter << ", attempts of " << cost.count() << " ms: pause " << i
                                   << " of " << pauses[i].count() << " ms ends " << elapsed.count() << " ms in";
      }
      EXPECT_FALSE(pauses.empty());
    }
  }
}

// A loopback port bound and not listening, so every connection to it is refused at once.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One server named directly that refuses the connection: the managed transaction answers at
// once instead of pausing and trying again for the whole retry budget.
TEST(DriverTest, ARefusedConnectionOnADirectUriIsAnsweredAtOnce) {
  RefusingPort port;
  boost::asio::io_context io;
  auto d = Driver::create(io.get_executor(), "bolt://" + port.address(), {"neo4j", "pw"});
  ASSERT_TRUE(d.ok());
  QueryConfig config;
  config.routing = Routing::read;
  const auto start = std::chrono::steady_clock::now();
  const Result<QueryResult> r = bolt::testing::run_to_completion(io, (*d)->execute_query("RETURN 1", {}, config));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Could not connect to Neo4j at " + port.address() + ": ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  // The default retry budget is 30 s; a refused connection is answered well inside 5 s.
  EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

TEST(QueryResultTest, MapsInColumnOrderAndPlainForms) {
  QueryResult r;
  r.keys = {"n", "r"};
  const Node a{1, {"L"}, Map{{"name", Value("a")}}, "e1"};
  const Node b{2, {"L"}, Map{{"name", Value("b")}}, "e2"};
  r.records = {List{Value(a), Value(Relationship{9, 1, 2, "KNOWS", {}, "r9", "e1", "e2"})},
               List{Value(b), Value()}};
  const auto maps = r.maps();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].entries()[0].first, "n");
  EXPECT_EQ(*maps[1].find("n"), Value(b));
  // The relationship in row 0 finds node b, which came in row 1.
  const auto plain = r.plain_maps();
  EXPECT_EQ(*plain[0].find("r"), Value(List{Value(Map{{"name", Value("a")}}), Value("KNOWS"),
                                            Value(Map{{"name", Value("b")}})}));
  EXPECT_EQ(*plain[1].find("n"), Value(Map{{"name", Value("b")}}));
}

}  // namespace
}  // namespace bolt
