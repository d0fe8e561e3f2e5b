// The searches and the sync against a real Neo4j (the seeded test fixture). Each test seeds its
// own skills under the extra label VelmarisCoreTest and removes them afterwards.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "src/config/testing.h"
#include "src/core/neo4j_graph.h"
#include "src/core/search.h"
#include "src/core/skills_folder.h"
#include "src/core/sync.h"

namespace velmaris::core {
namespace {

namespace stdfs = std::filesystem;
using config::testing::LogCapture;
using config::testing::LogLine;
using config::testing::TempDir;
using json::Value;

constexpr int kDims = 384;

// Counts the queries that pass through to the real driver.
class CountingDriver final : public GraphDriver {
 public:
  explicit CountingDriver(GraphDriver& inner) : inner_(inner) {}
  std::optional<GraphError> verify_connectivity() override { return inner_.verify_connectivity(); }
  QueryResult run(const std::string& db, std::string_view q, const Value& p) override {
    ++queries;
    return inner_.run(db, q, p);
  }
  void close() override {}
  int queries = 0;

 private:
  GraphDriver& inner_;
};

std::vector<double> unit(int axis, int second_axis = -1) {
  std::vector<double> v(kDims, 0.0);
  if (second_axis < 0) {
    v[static_cast<std::size_t>(axis)] = 1.0;
  } else {
    v[static_cast<std::size_t>(axis)] = 0.8;
    v[static_cast<std::size_t>(second_axis)] = 0.6;
  }
  return v;
}

std::vector<std::string> names(const Rows& rows) {
  std::vector<std::string> out;
  for (const Value& r : rows) out.push_back(r["name"].get<std::string>());
  return out;
}

class CoreIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("VELMARIS_TEST_NEO4J_URI");
    const char* password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
    if (uri == nullptr || password == nullptr) GTEST_SKIP() << "VELMARIS_TEST_NEO4J_URI/PASSWORD not set";
    settings_.uri = uri;
    settings_.password = password;
    DriverOrError made = create_neo4j_driver(settings_);
    ASSERT_TRUE(made.driver) << made.error->text;
    driver_ = std::move(made.driver);
    ASSERT_FALSE(driver_->verify_connectivity().has_value());
    cleanup();
  }
  void TearDown() override {
    if (driver_) {
      cleanup();
      driver_->close();
    }
  }
  void cleanup() { must("MATCH (n:VelmarisCoreTest) DETACH DELETE n"); }
  QueryResult must(const std::string& query, const Value& params = Value::object()) {
    QueryResult r = driver_->run("neo4j", query, params);
    EXPECT_TRUE(r.ok()) << query << ": " << (r.error ? r.error->text : "");
    return r;
  }
  // A test skill, with optional subject and tag (made under the test label too).
  void seed(const std::string& id, const std::string& name, const std::string& description,
            const std::string& content, const std::vector<std::string>& subjects = {},
            const std::vector<std::string>& tags = {}) {
    Value p = Value::object();
    p["id"] = id;
    p["name"] = name;
    p["description"] = description;
    p["content"] = content;
    p["subjects"] = subjects;
    p["tags"] = tags;
    must(R"(CREATE (s:Skill:VelmarisCoreTest {id: $id, name: $name, description: $description,
                                              content: $content, title: 'Title ' + $name})
            FOREACH (n IN $subjects | CREATE (s)-[:BELONGS_TO]->(:Subject:VelmarisCoreTest {name: n}))
            FOREACH (n IN $tags | CREATE (s)-[:TAGGED_WITH]->(:Tag:VelmarisCoreTest {name: n})))",
         p);
  }

  config::Neo4jSettings settings_;
  std::unique_ptr<GraphDriver> driver_;
};

TEST_F(CoreIntegrationTest, SmartScoresOrderAndColumns) {
  seed("vct-1", "jimbo", "the original", "x", {"Tools", "Tools"}, {"t1", "t2"});
  seed("vct-2", "jimbo-tools", "more", "x");
  seed("vct-3", "helper", "Works well with JIMBO projects", "x");
  seed("vct-4", "zz-jimbo-b", "tie", "x");
  seed("vct-5", "jimbo-a", "tie", "x");
  LogCapture log("velmaris.core");
  QueryResult r = search_skills_smart(*driver_, "neo4j", "  Jimbo  ");
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(names(r.rows), (std::vector<std::string>{"jimbo", "jimbo-a", "jimbo-tools", "zz-jimbo-b", "helper"}));
  std::vector<double> scores;
  for (const Value& row : r.rows) scores.push_back(row["score"].get<double>());
  EXPECT_EQ(scores, (std::vector<double>{100.0, 50.0, 50.0, 50.0, 10.0}));

  const Value& first = r.rows[0];
  std::vector<std::string> columns;
  for (const auto& [k, _] : first.items()) columns.push_back(k);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "title", "description", "content", "skill_md",
                                               "triggers", "allowed_tools", "disable_model_invocation",
                                               "user_invocable", "argument_hint", "model", "context", "agent",
                                               "hooks", "subjects", "tags", "score"}));
  EXPECT_EQ(first["subjects"], Value::parse(R"(["Tools"])"));  // distinct names
  std::set<std::string> tags(first["tags"].begin(), first["tags"].end());
  EXPECT_EQ(tags, (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(first["skill_md"], nullptr);
  EXPECT_EQ(r.rows[4]["subjects"], Value::array());
  EXPECT_EQ(r.rows[4]["tags"], Value::array());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{vlog::Level::info, "Smart search found 5 skills by name/description match"}}));

  QueryResult limited = search_skills_smart(*driver_, "neo4j", "jimbo", 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(names(limited.rows), (std::vector<std::string>{"jimbo", "jimbo-a"}));
}

TEST_F(CoreIntegrationTest, FulltextKeepsOnlyScoresAboveThresholdInOrder) {
  // The raw index answer, without threshold, is the reference the search must filter.
  // A common word: the demo library gives hits on both sides of the threshold.
  const std::string query = "use";
  Value p = Value::object();
  p["q"] = escape_lucene_query(query);
  QueryResult raw = must("CALL db.index.fulltext.queryNodes('skillSearch', $q) YIELD node, score "
                         "RETURN node.name AS name, score", p);
  std::vector<std::string> expected;
  bool some_dropped = false;
  for (const Value& row : raw.rows) {
    if (row["score"].get<double>() > 0.3) {
      expected.push_back(row["name"].get<std::string>());
    } else {
      some_dropped = true;
    }
  }
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(some_dropped) << "the query must give hits at or below 0.3";
  QueryResult r = search_skills_fulltext(*driver_, "neo4j", query, 100);
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(names(r.rows), expected);
  for (std::size_t i = 1; i < r.rows.size(); ++i) {
    EXPECT_GE(r.rows[i - 1]["score"].get<double>(), r.rows[i]["score"].get<double>());
  }
  for (const Value& row : r.rows) EXPECT_GT(row["score"].get<double>(), 0.3);
  QueryResult three = search_skills_fulltext(*driver_, "neo4j", query, 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(names(three.rows), std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

TEST_F(CoreIntegrationTest, SmartWithoutMatchIsTheFulltextResultAfterTwoQueries) {
  seed("vct-ft", "plain-name", "nothing special", "The word quuxfrobnicate lives only in the body");
  CountingDriver counting(*driver_);
  LogCapture log("velmaris.core");
  QueryResult smart = search_skills_smart(counting, "neo4j", "quuxfrobnicate");
  ASSERT_TRUE(smart.ok()) << smart.error->text;
  EXPECT_EQ(counting.queries, 2);
  QueryResult fulltext = search_skills_fulltext(*driver_, "neo4j", "quuxfrobnicate");
  EXPECT_EQ(smart.rows, fulltext.rows);
  EXPECT_EQ(names(smart.rows), (std::vector<std::string>{"plain-name"}));
  EXPECT_GT(smart.rows[0]["score"].get<double>(), 0.3);
  EXPECT_EQ(log.lines().front(), (LogLine{vlog::Level::info, "No name matches, falling back to fulltext search"}));
}

TEST_F(CoreIntegrationTest, VectorPathWithInjectedEmbeddings) {
  must("CREATE VECTOR INDEX skillEmbeddings IF NOT EXISTS FOR (s:Skill) ON (s.embedding) "
       "OPTIONS {indexConfig: {`vector.dimensions`: 384, `vector.similarity_function`: 'cosine'}}");
  must("CALL db.awaitIndexes(60)");
  seed("vct-v1", "vec-one", "first", "x");
  seed("vct-v2", "vec-two", "second", "x");
  seed("vct-v3", "vec-mix", "mixed", "x");
  auto set_embedding = [&](const char* id, const std::vector<double>& v) {
    Value p = Value::object();
    p["id"] = id;
    p["embedding"] = v;
    must("MATCH (s:VelmarisCoreTest {id: $id}) CALL db.create.setNodeVectorProperty(s, 'embedding', $embedding)", p);
  };
  set_embedding("vct-v1", unit(0));
  set_embedding("vct-v2", unit(1));
  set_embedding("vct-v3", unit(0, 1));

  SyncMetrics metrics;
  EmbeddingFunction embed = [](std::string_view) { return std::optional<std::vector<double>>(unit(0)); };
  QueryResult r = search_skills_semantic(*driver_, "neo4j", "anything", 3, &metrics, embed);
  ASSERT_TRUE(r.ok()) << r.error->text;
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(names(r.rows), (std::vector<std::string>{"vec-one", "vec-mix", "vec-two"}));
  EXPECT_NEAR(r.rows[0]["score"].get<double>(), 1.0, 1e-3);   // cosine 1 -> similarity 1
  EXPECT_NEAR(r.rows[1]["score"].get<double>(), 0.9, 1e-3);   // cosine 0.8 -> (1 + 0.8) / 2
  EXPECT_NEAR(r.rows[2]["score"].get<double>(), 0.5, 1e-3);   // cosine 0 -> 0.5
  EXPECT_GE(metrics.embedding_ms, 0.0);

  // No vector: exactly the fulltext result.
  LogCapture log("velmaris.core");
  QueryResult none = search_skills_semantic(*driver_, "neo4j", "docker", 5, &metrics, {});
  EXPECT_EQ(none.rows, search_skills_fulltext(*driver_, "neo4j", "docker", 5).rows);
  // A vector the index refuses (wrong dimension): warning, then the fulltext result.
  EmbeddingFunction wrong = [](std::string_view) { return std::optional<std::vector<double>>({1.0, 0.0}); };
  QueryResult fallback = search_skills_semantic(*driver_, "neo4j", "docker", 5, nullptr, wrong);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.rows, none.rows);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], (LogLine{vlog::Level::info, "Embedding unavailable, falling back to fulltext search"}));
  EXPECT_EQ(log.lines()[1].message.rfind("Vector search failed, falling back to fulltext: {code: Neo.", 0), 0u)
      << log.lines()[1].message;
}

TEST_F(CoreIntegrationTest, SyncFailuresFromTheRealServer) {
  TempDir tmp;
  const stdfs::path folder = tmp.path() / "skills";
  SyncOptions o;
  o.settings = settings_;
  o.search_strategy = "fulltext";
  // The search itself fails on the server: a database that does not exist.
  SyncOptions missing = o;
  missing.settings->database = "nosuchdatabase";
  Value failed = sync_skills_from_prompt("docker", folder, missing);
  EXPECT_FALSE(failed["success"].get<bool>());
  EXPECT_NE(failed["error"].get<std::string>().find("{code: Neo.ClientError."), std::string::npos)
      << failed["error"];
  EXPECT_TRUE(failed.contains("metrics"));

  // Query syntax in a prompt is searched as plain words: an unterminated regular expression,
  // a dangling operator.
  for (const char* prompt : {"deploy a/b docker", "docker AND"}) {
    Value plain = sync_skills_from_prompt(prompt, folder, o);
    EXPECT_TRUE(plain["success"].get<bool>()) << prompt << ": " << plain;
  }

  SyncOptions wrong = o;
  wrong.settings->password = "not-the-password";
  Value refused = sync_skills_from_prompt("docker", folder, wrong);
  EXPECT_FALSE(refused["success"].get<bool>());
  EXPECT_EQ(refused["error"].get<std::string>().rfind("Cannot connect to Neo4j: ", 0), 0u) << refused["error"];
  EXPECT_FALSE(refused.contains("metrics"));

  Value ok = sync_skills_from_prompt("docker", folder, o);
  ASSERT_TRUE(ok["success"].get<bool>()) << ok;
  EXPECT_FALSE(ok["synced"].empty());
  EXPECT_EQ(load_skill_index(folder)["skills"].size(), ok["synced"].size());
}

}  // namespace
}  // namespace velmaris::core
