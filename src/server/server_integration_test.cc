// The Cypher tools against a real Neo4j (the seeded test fixture named by
// VELMARIS_TEST_NEO4J_URI and VELMARIS_TEST_NEO4J_PASSWORD; without them every test skips).
// Nodes made here carry the label VelmarisServerTest and are removed afterwards.
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/tokenizer/tokenizer.h"
#include "src/config/testing.h"
#include "src/server/cypher_tools.h"
#include "src/server/server.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;
using config::testing::LogCapture;
using config::testing::LogLine;
using json::Value;

// Each test builds its own ServerContext on the fixture's io_context and drives tool handlers to
// completion by running that context. The database is emptied of VelmarisServerTest nodes before
// and after each test.
class CypherToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("VELMARIS_TEST_NEO4J_URI");
    const char* password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
    // GTEST_SKIP leaves context_ unset, which is why TearDown checks it before cleaning up.
    if (uri == nullptr || password == nullptr) GTEST_SKIP() << "no Neo4j fixture named";
    uri_ = uri;
    password_ = password;
    context_ = make_context(uri_);
    // Cleaning before the test as well removes nodes left by an earlier run that did not reach
    // TearDown.
    cleanup();
  }
  void TearDown() override {
    if (context_) cleanup();
  }

  // A retry budget of 1 s instead of 30, for what is retried (an unreachable bolt:// address is
  // answered at once and never retried).
  std::shared_ptr<ServerContext> make_context(const std::string& uri) {
    bolt::DriverConfig driver_config;
    driver_config.max_retry_time = std::chrono::milliseconds(1000);
    auto created = bolt::Driver::create(io_.get_executor(), uri, bolt::Auth{"neo4j", password_}, driver_config);
    // Creating the driver does not connect, so even the unreachable address of the offline tests
    // yields a driver here.
    EXPECT_TRUE(created.ok());
    auto context = std::make_shared<ServerContext>();
    context->driver = std::move(created).value();
    return context;
  }

  mcp::ToolResult call(const mcp::Tool& tool, Value args) {
    std::optional<mcp::ToolResult> out;
    // The coroutine refers to `out`, `tool` and `args` by reference. io_.run() below returns only
    // once the handler and all other queued work have finished, so those objects outlive it.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out = co_await tool.handler(args); }, asio::detached);
    // A run that ran out of work leaves the context stopped, so without restart every call after
    // the first would return at once.
    io_.restart();
    io_.run();
    EXPECT_TRUE(out.has_value());
    // A handler that never completed fails the test and yields an error result with the text "no
    // result".
    return out.value_or(mcp::ToolResult::error("no result"));
  }

  mcp::ToolResult read(const std::string& query, Value params = Value::object()) {
    return call(read_tool(context_), {{"query", query}, {"params", params}});
  }
  mcp::ToolResult write(const std::string& query, Value params = Value::object()) {
    return call(write_tool(context_), {{"query", query}, {"params", params}});
  }

  // Goes through the write tool itself, so cleanup uses the same path the tests check.
  void cleanup() { write("MATCH (n:VelmarisServerTest) DETACH DELETE n"); }

  asio::io_context io_;
  std::string uri_, password_;
  std::shared_ptr<ServerContext> context_;
};

// params is JSON text parsed for each case; text is the exact expected answer of the read tool.
struct ReadCase {
  const char* name;
  const char* query;
  const char* params;
  const char* text;
};

// The read tool answers with the JSON of the sanitised rows. A list of 128 is dropped from its row
// while one of 127 survives. Nulls inside lists vanish but a null column stays, and dates become
// text. A string full of Cypher stays a plain parameter value and is echoed back unchanged.
TEST_F(CypherToolsTest, ReadTable) {
  const ReadCase cases[] = {
      {"scalar", "RETURN 1 AS x", "{}", R"([{"x": 1}])"},
      {"parameters_as_parameters", "RETURN $name AS name, $n + 1 AS next", R"({"name": "é'); MATCH (n", "n": 41})",
       R"([{"name": "\u00e9'); MATCH (n", "next": 42}])"},
      {"empty_result", "UNWIND [] AS x RETURN x", "{}", "[]"},
      {"long_list_dropped", "RETURN range(1, 128) AS v, range(1, 127)[0..2] AS w, 'k' AS k", "{}",
       R"([{"w": [1, 2], "k": "k"}])"},
      {"list_of_127_kept_size", "WITH range(1, 127) AS v RETURN size(v) AS n, v[126] AS last", "{}",
       R"([{"n": 127, "last": 127}])"},
      {"nulls_dropped", "RETURN [1, null, 2] AS v, null AS m", "{}", R"([{"v": [1, 2], "m": null}])"},
      {"temporal_as_text", "RETURN date('2024-02-29') AS d", "{}", R"([{"d": "2024-02-29"}])"},
      {"settings_property_is_read", "RETURN {settings: 1}.settings AS s", "{}", R"([{"s": 1}])"},
      {"procedure_call", "CALL db.labels() YIELD label WITH label WHERE label = 'NoSuchLabelHere' RETURN label",
       "{}", "[]"},
  };
  for (const ReadCase& c : cases) {
    mcp::ToolResult r = read(c.query, Value::parse(c.params));
    EXPECT_FALSE(r.is_error) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// The string literal 'set' trips the word guard. The offline context at port 1 shows that the
// refusal comes before any connection, and nothing is logged either.
TEST_F(CypherToolsTest, ReadRefusesWriteWordsWithoutContactingTheDatabase) {
  auto offline = make_context("bolt://127.0.0.1:1");
  LogCapture log("mcp_velmaris");
  mcp::ToolResult r = call(read_tool(offline), {{"query", "MATCH (n) WHERE n.status = 'set' RETURN n"},
                                                {"params", Value::object()}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Only MATCH queries are allowed for read-query");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CypherToolsTest, ReadAccessModeRefusesAWriteThatPassesTheWordGuard) {
  const std::string query = "CALL db.createLabel('VelmarisServerTestLabel')";
  // "create" inside createLabel is joined to other letters, so it is not a write word. The guard
  // passes the query, and the database's read access mode must refuse it.
  ASSERT_FALSE(is_write_query(query));
  LogCapture log("mcp_velmaris");
  mcp::ToolResult r = read(query);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text.rfind("Neo4j Error: {code: Neo.ClientError.", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("\n" + query + "\n{}"), std::string::npos) << r.text;
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, vlog::Level::error);
  // substr(13) drops the "Neo4j Error: " prefix, so the log holds the same error body as the
  // answer.
  EXPECT_EQ(log.lines()[0].message, "Neo4j Error executing read query: " + r.text.substr(13));
  // The label must not exist afterwards, which shows the write did not run.
  EXPECT_EQ(read("CALL db.labels() YIELD label WITH label WHERE label = 'VelmarisServerTestLabel' RETURN label").text,
            "[]");
}

TEST_F(CypherToolsTest, ReadTokenLimit) {
  const std::string query = "UNWIND range(1, 40) AS i RETURN 'word number ' + toString(i) AS w";
  // The uncut answer is the reference for the limits that must not cut.
  const std::string whole = read(query).text;
  struct Case {
    const char* name;
    std::optional<std::int64_t> limit;
    std::string text;
  };
  // Zero and a limit above the answer's size leave the answer whole. A limit of 7 cuts it to
  // exactly 7 cl100k_base tokens, which is checked below.
  const Case cases[] = {
      {"no_limit", std::nullopt, whole},
      {"zero_is_no_limit", 0, whole},
      {"limit_above_count", 100000, whole},
      {"cut", 7, tokenizer::truncate_to_tokens(whole, 7)},
  };
  for (const Case& c : cases) {
    // token_limit is read on each call, so changing the context between calls takes effect.
    context_->token_limit = c.limit;
    EXPECT_EQ(read(query).text, c.text) << c.name;
  }
  EXPECT_EQ(tokenizer::cl100k_base().encode(tokenizer::truncate_to_tokens(whole, 7)).size(), 7u);
  EXPECT_LT(tokenizer::truncate_to_tokens(whole, 7).size(), whole.size());
}

TEST_F(CypherToolsTest, ReadTimeoutIsADatabaseError) {
  // One second against a five-second sleep: the transaction timeout surfaces as a
  // Neo.ClientError.Transaction error answer. The fixture must provide apoc.util.sleep.
  context_->read_timeout = 1;
  mcp::ToolResult r = read("CALL apoc.util.sleep(5000) RETURN 1 AS x");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text.rfind("Neo4j Error: {code: Neo.ClientError.Transaction.", 0), 0u) << r.text;
}

TEST_F(CypherToolsTest, WriteCountersThenReadRelationships) {
  // properties_set counts 4: name and v on a, w on the relationship, and name on b.
  mcp::ToolResult created = write(
      "CREATE (a:VelmarisServerTest {name: $a, v: range(1, 200)})-[:USES {w: 1}]->(b:VelmarisServerTest {name: $b})",
      {{"a", "one"}, {"b", "two"}});
  EXPECT_FALSE(created.is_error) << created.text;
  Value counters = Value::parse(created.text);
  EXPECT_EQ(counters["nodes_created"], 2);
  EXPECT_EQ(counters["relationships_created"], 1);
  EXPECT_EQ(counters["properties_set"], 4);
  EXPECT_EQ(counters["labels_added"], 2);

  // The endpoints' maps come from the nodes of the same result; long lists inside them stay.
  mcp::ToolResult rel = read("MATCH (a:VelmarisServerTest)-[r:USES]->(b:VelmarisServerTest) RETURN r, a.name AS a, b");
  // rfind(x, 0) == 0 tests for a prefix. Here a is not returned as a node, so r's start map is {},
  // while the end map matches b's own column.
  EXPECT_EQ(rel.text.rfind(R"([{"r": [{}, "USES", {"name": "two"}], "a": "one", "b": {"name": "two"}}])", 0), 0u)
      << rel.text;
  mcp::ToolResult both = read("MATCH (a:VelmarisServerTest)-[r:USES]->(b:VelmarisServerTest) RETURN a, r");
  // a's own column drops its 200-element v, but the copy inside r keeps it, so the text continues
  // with v's list.
  EXPECT_EQ(both.text.rfind(R"([{"a": {"name": "one"}, "r": [{"v": [1, 2, 3,)", 0), 0u) << both.text;
  EXPECT_NE(both.text.find(R"(200], "name": "one"}, "USES", {}]}])"), std::string::npos) << both.text;

  mcp::ToolResult node = read("MATCH (n:VelmarisServerTest {name: 'one'}) RETURN n");
  EXPECT_EQ(node.text, R"([{"n": {"name": "one"}}])");

  // A path reads as node map, relationship type, node map.
  mcp::ToolResult path = read("MATCH p = (:VelmarisServerTest {name: 'one'})-[:USES]->() RETURN p");
  EXPECT_EQ(path.text, R"([{"p": [{"name": "one"}, "USES", {"name": "two"}]}])");

  mcp::ToolResult nothing = write("MATCH (n:VelmarisServerTest {name: 'none'}) SET n.x = 1");
  // A write that changes nothing answers with an empty counter map.
  EXPECT_EQ(nothing.text, "{}");
}

TEST_F(CypherToolsTest, WriteRefusalsAndErrors) {
  // DROP is not among the write words, so the write tool refuses the query without running it.
  mcp::ToolResult drop = write("DROP INDEX velmaris_no_such_index IF EXISTS");
  EXPECT_TRUE(drop.is_error);
  EXPECT_EQ(drop.text, "Only write queries are allowed for write-query");

  LogCapture log("mcp_velmaris");
  mcp::ToolResult bad = write("CREATE (n:VelmarisServerTest", {{"a", 1}, {"t", "x"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text.rfind("Neo4j Error: {code: Neo.ClientError.Statement.SyntaxError}", 0), 0u) << bad.text;
  // The answer ends with the query and then its parameters, written as a map with single quotes.
  const std::string tail = "\nCREATE (n:VelmarisServerTest\n{'a': 1, 't': 'x'}";
  EXPECT_EQ(bad.text.substr(bad.text.size() - tail.size()), tail);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], (LogLine{vlog::Level::error, "Neo4j Error executing write query: " + bad.text.substr(13)}));
}

TEST_F(CypherToolsTest, UnreachableDatabase) {
  // Port 1 on loopback is refused at once, so the errors below arrive quickly.
  auto offline = make_context("bolt://127.0.0.1:1");
  LogCapture log("mcp_velmaris");
  mcp::ToolResult r = call(read_tool(offline), {{"query", "RETURN 1"}, {"params", Value::object()}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text.rfind("Error: ", 0), 0u) << r.text;
  // The 12-character tail is a newline, the query, another newline and the empty parameter map.
  EXPECT_EQ(r.text.substr(r.text.size() - 12), "\nRETURN 1\n{}");
  mcp::ToolResult w = call(write_tool(offline), {{"query", "CREATE ()"}, {"params", Value::object()}});
  EXPECT_EQ(w.text.rfind("Error: ", 0), 0u) << w.text;
  mcp::ToolResult s = call(schema_tool(offline), {{"sample_size", 5}});
  EXPECT_TRUE(s.is_error);
  EXPECT_EQ(s.text.rfind("Unexpected Error: ", 0), 0u) << s.text;
  ASSERT_EQ(log.lines().size(), 4u);
  // substr(7) and substr(18) drop "Error: " and "Unexpected Error: ", so each log line carries the
  // body of its answer.
  EXPECT_EQ(log.lines()[0].message, "Error executing read query: " + r.text.substr(7));
  EXPECT_EQ(log.lines()[1].message, "Error executing write query: " + w.text.substr(7));
  EXPECT_EQ(log.lines()[2], (LogLine{vlog::Level::info, "Running `get_neo4j_schema` with sample size 5."}));
  EXPECT_EQ(log.lines()[3], (LogLine{vlog::Level::error, "Error retrieving Neo4j database schema: " + s.text.substr(18)}));
}

TEST_F(CypherToolsTest, Schema) {
  context_->default_sample_size = 250;
  LogCapture log("mcp_velmaris");
  // A sample size of 0 falls back to the context's default of 250, as the logged line shows. The
  // -1 below is passed through and logged unchanged.
  mcp::ToolResult r = call(schema_tool(context_), {{"sample_size", 0}});
  ASSERT_FALSE(r.is_error) << r.text;
  Value schema = Value::parse(r.text);
  ASSERT_TRUE(schema.contains("Skill")) << r.text;
  EXPECT_EQ(schema["Skill"]["type"], "node");
  EXPECT_TRUE(schema["Skill"]["properties"].contains("name")) << r.text;
  // After cleaning, the fixture's Skill.name carries no unique key.
  EXPECT_FALSE(schema["Skill"]["properties"]["name"].contains("unique"));
  EXPECT_EQ(log.lines().front(), (LogLine{vlog::Level::info, "Running `get_neo4j_schema` with sample size 250."}));
  mcp::ToolResult whole = call(schema_tool(context_), {{"sample_size", -1}});
  EXPECT_FALSE(whole.is_error) << whole.text;
  EXPECT_EQ(log.lines().back(), (LogLine{vlog::Level::info, "Running `get_neo4j_schema` with sample size -1."}));
}

}  // namespace
}  // namespace velmaris::server
