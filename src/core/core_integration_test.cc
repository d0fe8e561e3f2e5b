// The searches and the sync against a real Neo4j (the seeded test fixture). Each test seeds its
// own skills under the extra label VelmarisCoreTest and removes them afterwards.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/bolt/sync_driver.h"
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
  // A new driver in place of the old: one driver's calls end 11 s after it was made.
  void renew_driver() {
    driver_->close();
    DriverOrError made = create_neo4j_driver(settings_);
    ASSERT_TRUE(made.driver) << made.error->text;
    driver_ = std::move(made.driver);
  }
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

// The TEXT indexes of the name match, made for a test and dropped after it when the test
// made them (a database that had them keeps them). Holds the test's driver slot, not the
// driver, since a test may renew its driver meanwhile.
class NameIndexes {
 public:
  explicit NameIndexes(std::unique_ptr<GraphDriver>& driver) : driver_(driver) {
    for (const char* name : {"velmarisSkillName", "velmarisSkillDescription"}) {
      Value p = Value::object();
      p["name"] = name;
      QueryResult r = driver_->run("neo4j", "SHOW INDEXES YIELD name WHERE name = $name RETURN name", p);
      if (r.ok() && r.rows.empty()) made_.push_back(name);
    }
    for (const char* statement : kNameIndexStatements) EXPECT_TRUE(driver_->run("neo4j", statement, Value::object()).ok());
    EXPECT_TRUE(driver_->run("neo4j", "CALL db.awaitIndexes(120)", Value::object()).ok());
  }
  ~NameIndexes() {
    for (const std::string& name : made_) drop(name);
  }
  void drop(const std::string& name) { driver_->run("neo4j", "DROP INDEX " + name + " IF EXISTS", Value::object()); }

 private:
  std::unique_ptr<GraphDriver>& driver_;
  std::vector<std::string> made_;
};

TEST_F(CoreIntegrationTest, SmartScoresOrderAndColumns) {
  seed("vct-1", "jimbo", "the original", "x", {"Tools", "Tools"}, {"t1", "t2"});
  seed("vct-2", "jimbo-tools", "more", "x");
  seed("vct-3", "helper", "Works well with JIMBO projects", "x");
  seed("vct-4", "zz-jimbo-b", "tie", "x");
  seed("vct-5", "jimbo-a", "tie", "x");
  NameIndexes indexes(driver_);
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
  std::optional<NameIndexes> indexes(std::in_place, driver_);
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

  // Without the name indexes the indexed query is refused first: three queries, same rows.
  indexes->drop("velmarisSkillName");
  CountingDriver without(*driver_);
  QueryResult scanned = search_skills_smart(without, "neo4j", "quuxfrobnicate");
  ASSERT_TRUE(scanned.ok()) << scanned.error->text;
  EXPECT_EQ(scanned.rows, fulltext.rows);
  EXPECT_EQ(without.queries, 3);
  indexes.reset();
}

// The searches' earlier texts, which read every hit's subjects and tags before keeping the
// best rows (and then sorted again). Their answers are the reference the current texts must
// give back unchanged: the same rows, in the same order, with the same scores.
constexpr const char* kOldNeighbours = R"(
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:BELONGS_TO]->(subject:Subject)
  RETURN collect(DISTINCT subject.name) AS subjects
}
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:TAGGED_WITH]->(tag:Tag)
  RETURN collect(DISTINCT tag.name) AS tags
})";
constexpr const char* kOldColumns = R"(
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       s.allowed_tools AS allowed_tools, s.disable_model_invocation AS disable_model_invocation,
       s.user_invocable AS user_invocable, s.argument_hint AS argument_hint, s.model AS model,
       s.context AS context, s.agent AS agent, s.hooks AS hooks,
       subjects, tags, score)";
const std::string kOldSmart = std::string(R"(
MATCH (s:Skill)
WHERE toLower(s.name) = $query_lower
   OR toLower(s.name) CONTAINS $query_lower
   OR toLower(s.description) CONTAINS $query_lower
WITH s, CASE
          WHEN toLower(s.name) = $query_lower THEN 100.0
          WHEN toLower(s.name) CONTAINS $query_lower THEN 50.0
          ELSE 10.0
        END AS score)") + kOldNeighbours + kOldColumns + R"(
ORDER BY score DESC, name ASC
LIMIT $limit)";
const std::string kOldFulltext = std::string(R"(
CALL db.index.fulltext.queryNodes('skillSearch', $search_term) YIELD node AS s, score
WHERE score > 0.3)") + kOldNeighbours + kOldColumns + R"(
ORDER BY score DESC
LIMIT $limit)";
std::string old_tool_query(const char* columns) {
  return std::string(R"(
CALL db.index.fulltext.queryNodes('skillSearch', $query) YIELD node AS s, score
WHERE score > 0.3)") + kOldNeighbours + columns + R"(
ORDER BY score DESC
LIMIT $limit)";
}
const std::string kOldToolSync = old_tool_query(R"(
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       subjects, tags, score)");
const std::string kOldToolPreview = old_tool_query(R"(
RETURN s.name AS name, s.title AS title, s.description AS description, subjects, tags, score)");

// A library of equal scores: groups of skills whose texts match a prompt alike, so the index
// and the name match give many hits the same score, and a limit cuts through such a tie.
class TiedLibraryTest : public CoreIntegrationTest {
 protected:
  void SetUp() override {
    CoreIntegrationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int n = 0;
    const auto group = [&](int count, const std::string& name, const std::string& description,
                           const std::string& content) {
      for (int i = 0; i < count; ++i, ++n) {
        const std::string k = std::to_string(100 + n);
        std::vector<std::string> subjects{"vct-subject-" + std::to_string(n % 3)};
        if (n % 2 == 0) subjects.push_back("vct-subject-x");
        std::vector<std::string> tags;
        for (int t = 0; t < n % 4; ++t) tags.push_back("vct-tag-" + std::to_string((n + t) % 5));
        seed("vct-tie-" + k, name.empty() ? "vct-tie-" + k : name, description, content, subjects, tags);
      }
    };
    group(12, "", "Helps with zorblat files", "Open a zorblat file and read it.");
    group(8, "", "Helps with zorblat and quenk", "Zorblat zorblat, then quenk the result.");
    group(5, "", "Quenk only", "Everything about quenk.");
    group(6, "", "A name without the word", "Nothing to see.");
    // The same name twice: the name match ties on score and name.
    group(2, "vct-zorblat-twin", "twins", "Twin bodies.");
    group(3, "", "Mentions VCT-ZORBLAT in capitals", "Upper case in the description.");
  }

  // An earlier query text and the current one that must answer alike.
  struct Pair {
    const char* name;
    const std::string* old_text;
    const std::string* new_text;
    std::string parameter;  // the name of the prompt's parameter
    bool lower;             // the prompt goes in lower-cased and trimmed, as the name match sends it
  };
  struct Cases {
    int tie_cut = 0;     // cases whose last row ties with the first row the limit left out
    int descending = 0;  // cases of several rows whose scores strictly descend
  };
  // Every prompt at every limit through both texts of every pair: the same rows, in the
  // same order, with the same scores.
  Cases expect_old_rows(const std::vector<Pair>& pairs, const std::vector<std::string>& prompts,
                        const std::vector<std::int64_t>& limits) {
    Cases cases;
    for (const Pair& pair : pairs) {
      for (const std::string& prompt : prompts) {
        renew_driver();
        for (std::int64_t limit : limits) {
          Value p = Value::object();
          p[pair.parameter] = pair.lower ? lower_text(prompt) : escape_lucene_query(prompt);
          p["limit"] = limit;
          const QueryResult old_rows = must(*pair.old_text, p);
          const QueryResult new_rows = must(*pair.new_text, p);
          EXPECT_EQ(new_rows.rows, old_rows.rows) << pair.name << " '" << prompt << "' limit " << limit;
          bool strict = new_rows.rows.size() > 1;
          for (std::size_t i = 1; strict && i < new_rows.rows.size(); ++i)
            strict = new_rows.rows[i - 1]["score"].get<double>() > new_rows.rows[i]["score"].get<double>();
          if (strict) ++cases.descending;
          p["limit"] = limit + 1;
          const QueryResult more = must(*pair.old_text, p);
          if (limit > 0 && more.rows.size() == static_cast<std::size_t>(limit) + 1 &&
              more.rows[static_cast<std::size_t>(limit)]["score"] ==
                  more.rows[static_cast<std::size_t>(limit - 1)]["score"]) {
            ++cases.tie_cut;
          }
        }
      }
    }
    renew_driver();
    return cases;
  }
  std::vector<Pair> fulltext_pairs() const {
    return {
        {"fulltext", &kOldFulltext, &fulltext_search_query(), "search_term", false},
        {"sync_skills", &kOldToolSync, &tool_sync_query(), "query", false},
        {"search_skills", &kOldToolPreview, &tool_preview_query(), "query", false},
    };
  }
};

// One row per prompt; every prompt is run at every limit, through the old text and the new.
TEST_F(TiedLibraryTest, CurrentQueriesGiveTheOldRowsOrderAndScores) {
  const std::vector<std::string> prompts = {
      "zorblat", "quenk", "zorblat quenk", "Zorblat", "vct-zorblat", "vct-zorblat-twin", "vct-tie",
      "please help me open the zorblat file I was given and then quenk it for the report tomorrow",
      "nothingmatchesthisword"};
  const std::vector<std::int64_t> limits = {0, 1, 3, 7, 12, 13, 20, 25, 100};
  std::vector<Pair> pairs = fulltext_pairs();
  pairs.insert(pairs.begin(), Pair{"smart", &kOldSmart, &smart_search_query(), "query_lower", true});
  EXPECT_GT(expect_old_rows(pairs, prompts, limits).tie_cut, 20)
      << "the library must give ties that the limits cut through";

  // The library does what the table leans on: hits, ties, neighbours in the rows.
  QueryResult ft = search_skills_fulltext(*driver_, "neo4j", "zorblat", 100);
  ASSERT_TRUE(ft.ok()) << ft.error->text;
  ASSERT_GE(ft.rows.size(), 20u);
  EXPECT_EQ(ft.rows[0]["score"], ft.rows[1]["score"]);
  QueryResult smart = search_skills_smart(*driver_, "neo4j", "vct-zorblat", 100);
  ASSERT_TRUE(smart.ok()) << smart.error->text;
  EXPECT_EQ(names(smart.rows), (std::vector<std::string>{"vct-zorblat-twin", "vct-zorblat-twin", "vct-tie-133",
                                                         "vct-tie-134", "vct-tie-135"}));
  EXPECT_EQ(smart.rows[0]["tags"].size() + smart.rows[1]["tags"].size(), 3u);  // 3 and 0 tags
}

// The indexed match answers every case of the table above exactly as the scan does, and
// answers alone (one query) while both indexes are online.
TEST_F(TiedLibraryTest, IndexedNameMatchEqualsTheScan) {
  NameIndexes indexes(driver_);
  const std::vector<std::string> prompts = {
      "zorblat", "quenk", "zorblat quenk", "Zorblat", "vct-zorblat", "vct-zorblat-twin", "vct-tie",
      "please help me open the zorblat file I was given and then quenk it for the report tomorrow",
      "nothingmatchesthisword", "ZORBLAT", "-twin", "t-1", "VCT-TIE-1"};
  const std::vector<std::int64_t> limits = {0, 1, 3, 7, 12, 13, 20, 25, 100};
  int nonempty = 0;
  for (const std::string& prompt : prompts) {
    renew_driver();
    const std::string q = lower_text(prompt);
    for (std::int64_t limit : limits) {
      Value p = Value::object();
      p["query_lower"] = q;
      p["limit"] = limit;
      const QueryResult scan = must(smart_search_query(), p);
      p["variants"] = name_lookup_variants(q);
      const QueryResult indexed = must(indexed_smart_search_query(), p);
      EXPECT_EQ(indexed.rows, scan.rows) << "'" << prompt << "' limit " << limit;
      if (!scan.rows.empty()) ++nonempty;
    }
    CountingDriver counting(*driver_);
    QueryResult r = search_skills_smart(counting, "neo4j", prompt, 25);
    ASSERT_TRUE(r.ok()) << r.error->text;
    Value p = Value::object();
    p["query_lower"] = q;
    p["limit"] = 25;
    const QueryResult scan = must(smart_search_query(), p);
    if (!scan.rows.empty()) {
      EXPECT_EQ(r.rows, scan.rows) << prompt;
      EXPECT_EQ(counting.queries, 1) << prompt;  // the indexed query answered alone
    }
  }
  EXPECT_GT(nonempty, 50);
}

// A skill added or renamed after the indexes were built is matched at once (Neo4j updates a
// TEXT index in the writing transaction); with an index missing, the scan answers, and the
// rows are the same.
TEST_F(TiedLibraryTest, IndexesMissingOrWrittenAfterwards) {
  NameIndexes indexes(driver_);
  seed("vct-late", "vct-late-blorfish", "added after the indexes", "x");
  must("MATCH (s:VelmarisCoreTest {id: 'vct-tie-100'}) SET s.name = 'vct-renamed-blorfish'");
  must("MATCH (s:VelmarisCoreTest {id: 'vct-tie-101'}) SET s.description = 'now about BLORFISH'");
  Value p = Value::object();
  p["query_lower"] = "blorfish";
  p["limit"] = 25;
  const QueryResult scan = must(smart_search_query(), p);
  EXPECT_EQ(names(scan.rows), (std::vector<std::string>{"vct-late-blorfish", "vct-renamed-blorfish", "vct-tie-101"}));
  CountingDriver online(*driver_);
  QueryResult r = search_skills_smart(online, "neo4j", "Blorfish");
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(r.rows, scan.rows);
  EXPECT_EQ(online.queries, 1);

  indexes.drop("velmarisSkillDescription");  // one of the two: the indexed query refuses
  LogCapture log("velmaris.core");
  CountingDriver partial(*driver_);
  QueryResult fallback = search_skills_smart(partial, "neo4j", "Blorfish");
  ASSERT_TRUE(fallback.ok()) << fallback.error->text;
  EXPECT_EQ(fallback.rows, scan.rows);
  EXPECT_EQ(partial.queries, 2);  // the indexed query failed, then the scan
  NameIndexes again(driver_);
}

// A name or description longer than a TEXT index holds is never silently left out of the
// indexed match: while both indexes exist Neo4j refuses to write it, and an index built over
// one that is already there fails, so the scan answers, and finds it.
TEST_F(CoreIntegrationTest, TextTooLongForTheNameIndexes) {
  NameIndexes indexes(driver_);
  QueryResult states = name_index_states(*driver_, "neo4j");
  ASSERT_TRUE(states.ok()) << states.error->text;
  ASSERT_EQ(states.rows.size(), 2u);
  for (const Value& row : states.rows) EXPECT_EQ(row["state"], "ONLINE") << row.dump();
  const std::string longest(kNameIndexMaxBytes, 'a');
  for (const char* property : {"name", "description"}) {
    Value p = Value::object();
    p["property"] = property;
    p["fits"] = longest;
    p["over"] = longest + "a";
    EXPECT_TRUE(driver_->run("neo4j", "CREATE (s:Skill:VelmarisCoreTest {id: 'vct-fits'}) SET s[$property] = $fits", p).ok());
    QueryResult over = driver_->run("neo4j", "CREATE (s:Skill:VelmarisCoreTest {id: 'vct-over'}) SET s[$property] = $over", p);
    ASSERT_FALSE(over.ok()) << property;
    EXPECT_NE(over.error->text.find("too large to index"), std::string::npos) << over.error->text;
    cleanup();
  }

  // Written while the description index was missing, then the index is built over it.
  ASSERT_FALSE(drop_name_index(*driver_, "neo4j", "velmarisSkillDescription").has_value());
  seed("vct-long", "vct-long", std::string(40000, 'b') + " holds ZQLONGWORD at its end", "x");
  ASSERT_FALSE(create_name_indexes(*driver_, "neo4j").has_value());
  driver_->run("neo4j", "CALL db.awaitIndexes(60)", Value::object());  // fails: one index failed
  states = name_index_states(*driver_, "neo4j");
  ASSERT_TRUE(states.ok()) << states.error->text;
  ASSERT_EQ(states.rows.size(), 2u);
  EXPECT_EQ(states.rows[0]["name"], "velmarisSkillDescription");
  EXPECT_EQ(states.rows[0]["state"], "FAILED");
  EXPECT_NE(states.rows[0]["failure"].get<std::string>().find("too large to index"), std::string::npos);
  CountingDriver counting(*driver_);
  QueryResult r = search_skills_smart(counting, "neo4j", "zqlongword");
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(names(r.rows), (std::vector<std::string>{"vct-long"}));
  EXPECT_EQ(counting.queries, 2);  // the indexed query refused, then the scan
  cleanup();
  EXPECT_TRUE(drop_name_index(*driver_, "neo4j", "velmarisSkillDescription") == std::nullopt);
  EXPECT_TRUE(drop_name_index(*driver_, "neo4j", "skillSearch").has_value());  // only a name index
  NameIndexes again(driver_);
}

// The tied library and skills whose contents hold one word from one to six times in texts of
// one length: a search of that word scores them strictly descending, so the fulltext queries
// keep the index's best hits without reading every hit, while the tied prompts still read them all.
class GradedLibraryTest : public TiedLibraryTest {
 protected:
  void SetUp() override {
    TiedLibraryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 1; i <= 6; ++i) {
      std::string content;
      for (int w = 0; w < 6; ++w) content += w < i ? "frumble " : "filler ";
      seed("vct-grade-" + std::to_string(i), "vct-grade-" + std::to_string(i), "Graded", content, {"vct-subject-g"});
    }
  }
};

// Both ways the fulltext queries take give the old rows: the best hits read alone when their
// scores strictly descend, every hit when two of them tie.
TEST_F(GradedLibraryTest, FulltextQueriesGiveTheOldRowsOrderAndScores) {
  const std::vector<std::string> prompts = {"frumble", "frumble filler", "frumble zorblat", "zorblat quenk",
                                            "filler", "graded frumble", "nothingmatchesthisword"};
  const Cases cases = expect_old_rows(fulltext_pairs(), prompts, {0, 1, 2, 3, 5, 6, 7, 12, 25, 100, 1001});
  EXPECT_GT(cases.descending, 20) << "the library must give hits whose scores strictly descend";
  EXPECT_GT(cases.tie_cut, 20) << "the library must give ties that the limits cut through";
}

// The rows handed to the neighbour subqueries of a PROFILEd plan: each starts from an
// Argument operator, below the optional expansion to subjects or tags, that yields one row
// per row it is run for.
std::int64_t argument_rows(const bolt::Value& plan, bool below_expand = false) {
  const bolt::Map* op = plan.get_if<bolt::Map>();
  if (op == nullptr) return 0;
  std::int64_t rows = 0;
  const bolt::Value* type = op->find("operatorType");
  const bolt::Value* count = op->find("rows");
  const std::string* name = type != nullptr ? type->get_if<std::string>() : nullptr;
  if (below_expand && name != nullptr && count != nullptr && count->get_if<std::int64_t>() != nullptr &&
      name->rfind("Argument", 0) == 0) {
    rows += *count->get_if<std::int64_t>();
  }
  const bool expand = name != nullptr && name->rfind("OptionalExpand", 0) == 0;
  if (const bolt::Value* children = op->find("children")) {
    if (const bolt::List* list = children->get_if<bolt::List>()) {
      for (const bolt::Value& child : *list) rows += argument_rows(child, expand);
    }
  }
  return rows;
}

// Subjects and tags are read for the rows a search returns, not for every hit: with 6 or
// more hits and a limit of 3, the two subqueries run for 3 rows each.
TEST_F(GradedLibraryTest, NeighboursAreReadOnlyForTheRowsKept) {
  auto made = bolt::SyncDriver::create(settings_.uri, bolt::Auth{"neo4j", settings_.password});
  ASSERT_TRUE(made.ok());
  bolt::SyncDriver raw = std::move(made).value();
  struct Case {
    const char* name;
    const std::string& text;
    bolt::Map parameters;
  };
  const std::vector<Case> cases = {
      {"smart", smart_search_query(), bolt::Map{{"query_lower", bolt::Value("zorblat")}, {"limit", bolt::Value(3)}}},
      {"fulltext", fulltext_search_query(), bolt::Map{{"search_term", bolt::Value("zorblat")}, {"limit", bolt::Value(3)}}},
      {"sync_skills", tool_sync_query(), bolt::Map{{"query", bolt::Value("zorblat")}, {"limit", bolt::Value(3)}}},
      {"search_skills", tool_preview_query(), bolt::Map{{"query", bolt::Value("zorblat")}, {"limit", bolt::Value(3)}}},
      // Scores that strictly descend: the rows are the index's best hits, read alone.
      {"fulltext, best hits", fulltext_search_query(),
       bolt::Map{{"search_term", bolt::Value("frumble")}, {"limit", bolt::Value(3)}}},
      {"sync_skills, best hits", tool_sync_query(), bolt::Map{{"query", bolt::Value("frumble")}, {"limit", bolt::Value(3)}}},
  };
  for (const Case& c : cases) {
    auto hits = raw.session("neo4j").run(std::string(c.text), c.parameters);
    ASSERT_TRUE(hits.ok()) << c.name;
    ASSERT_EQ(hits.value().records().size(), 3u) << c.name;
    auto profiled = raw.session("neo4j").run("PROFILE " + c.text, c.parameters);
    ASSERT_TRUE(profiled.ok()) << c.name;
    ASSERT_TRUE(profiled.value().summary().profile.has_value()) << c.name;
    EXPECT_EQ(argument_rows(*profiled.value().summary().profile), 6) << c.name;
  }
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
