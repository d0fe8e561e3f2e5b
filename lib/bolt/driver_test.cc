#include "lib/bolt/driver.h"

#include <gtest/gtest.h>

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
