/*
 * Tests sync_skills_from_prompt end to end against a scripted graph driver and a temporary skills
 * folder. Each test builds SyncOptions through the fixture, whose connect callback counts
 * connections and hands out a copy of one shared ScriptedGraph, so the graph's log can still be
 * checked after the sync has closed its driver. The tests then compare the returned JSON report,
 * including its key order, error texts and metrics, with what ended up in the folder and its index
 * on disk. Covered are incomplete settings, connection failures, the choice of search, written
 * hits, clearing on no hits, the scanner hand-off and write failures.
 */
#include "src/core/sync.h"

#include <fstream>

#include <gtest/gtest.h>

#include "lib/text/python_text.h"
#include "lib/testing/testing.h"
#include "src/config/testing.h"
#include "src/core/graph_fake.h"
#include "src/core/skills_folder.h"

namespace velmaris::core {
namespace {

namespace stdfs = std::filesystem;
using config::testing::LogCapture;
using config::testing::LogLine;
using config::testing::TempDir;
using json::Value;
using testing::ScriptedGraph;
using vlog::Level;

// Collects an object's keys in the order items() yields them. The expected key lists in these
// tests are not alphabetical, so comparing against them checks the report's insertion order.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// Builds a search row as the scripted graph returns it. The title is derived from the name so that
// the report's "name: title" entries are predictable: skill("a", "alpha") is reported as "alpha:
// Title alpha".
Value skill(const char* id, const char* name) {
  Value r = Value::object();
  r["id"] = id;
  r["name"] = name;
  r["title"] = std::string("Title ") + name;
  r["content"] = "body";
  r["score"] = 1.0;
  return r;
}

// Settings that pass the completeness check because both URI and password are set. The database
// name is checked again in connect and on each logged query.
config::Neo4jSettings good_settings() {
  config::Neo4jSettings s;
  s.uri = "bolt://127.0.0.1:1";
  s.password = "pw";
  s.database = "skills-db";
  return s;
}

class SyncTest : public ::testing::Test {
 protected:
  // Options whose driver is `graph`; its log stays readable after the sync.
  SyncOptions options_with(ScriptedGraph graph) {
    // The log handle is taken before the graph is moved, because the graph itself is then
    // reachable only through the shared pointer and its per-connection copies.
    log_ = graph.log();
    auto shared = std::make_shared<ScriptedGraph>(std::move(graph));
    SyncOptions o;
    o.settings = good_settings();
    // The callback captures `this` to count calls in connects_. Tests use that count to show
    // either that no connection was made or that exactly one was.
    o.connect = [this, shared](const config::Neo4jSettings& s) {
      ++connects_;
      EXPECT_EQ(s.database, "skills-db");
      DriverOrError d;
      // Each connection gets a fresh copy of the scripted graph. The checks on log_ after the sync
      // rely on those copies sharing a single log.
      d.driver = std::make_unique<ScriptedGraph>(*shared);
      return d;
    };
    return o;
  }
  stdfs::path folder() const { return tmp_.path() / "project" / ".claude" / "skills"; }
  TempDir tmp_;
  std::shared_ptr<ScriptedGraph::Log> log_;
  int connects_ = 0;
};

TEST_F(SyncTest, SettingsIncomplete) {
  // The unary plus turns each capture-less lambda into a plain function pointer, so both have the
  // same type and fit in one initializer list. Clearing either the URI or the password alone must
  // give the same not-configured report.
  for (auto edit : {+[](config::Neo4jSettings& s) { s.uri.clear(); }, +[](config::Neo4jSettings& s) { s.password.clear(); }}) {
    SyncOptions o = options_with(ScriptedGraph());
    edit(*o.settings);
    Value r = sync_skills_from_prompt("deploy", folder(), o);
    // Comparing the dumped text checks the exact key order and that the three lists come back as
    // empty arrays.
    EXPECT_EQ(json::dumps(r), R"j({"success": false, "error": "Neo4j not configured (missing URI or password)", )j"
                              R"("synced": [], "removed": [], "protected": []})");
  }
  // No connection was attempted and no folder was made in either case, so the settings check runs
  // before both of those steps.
  EXPECT_EQ(connects_, 0);
  EXPECT_FALSE(stdfs::exists(folder()));
}

TEST_F(SyncTest, CannotConnectClosesTheDriver) {
  ScriptedGraph g;
  // Here a driver is created but its verification fails. The report prefixes the driver's message
  // with "Cannot connect to Neo4j: ".
  g.fail_verification("Couldn't connect to 127.0.0.1:1");
  Value r = sync_skills_from_prompt("deploy", folder(), options_with(std::move(g)));
  EXPECT_EQ(json::dumps(r), R"({"success": false, "error": "Cannot connect to Neo4j: Couldn't connect to 127.0.0.1:1", )"
                            R"("synced": [], "removed": [], "protected": []})");
  // The driver is closed exactly once even though verification failed, and no query was run on it.
  EXPECT_EQ(log_->closes, 1);
  EXPECT_TRUE(log_->calls.empty());
  EXPECT_TRUE(stdfs::is_directory(folder()));  // made before connecting
}

// A connect callback that returns an error instead of a driver. Unlike a failed verification, the
// report carries the bare error text without a prefix, adds a metrics key, and writes one error
// log line.
TEST_F(SyncTest, DriverCreationFailureIsOtherFailureWithMetrics) {
  SyncOptions o = options_with(ScriptedGraph());
  o.connect = [](const config::Neo4jSettings&) {
    DriverOrError d;
    d.error = GraphError{GraphErrorKind::connection, "Unsupported URI scheme: 'http'"};
    return d;
  };
  LogCapture log("velmaris.core");
  Value r = sync_skills_from_prompt("deploy", folder(), o);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "error", "synced", "removed", "protected", "metrics"}));
  EXPECT_EQ(r["error"], "Unsupported URI scheme: 'http'");
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::error, "Sync failed: Unsupported URI scheme: 'http'"}}));
}

TEST_F(SyncTest, SearchErrorIsOtherFailureAndIndexUntouched) {
  ScriptedGraph g;
  // The first query finds nothing, which triggers the smart search's fallback query. That second
  // query fails, and its client error text becomes the report's error word for word.
  g.then_rows({}).then_error(GraphErrorKind::client, "{code: Neo.ClientError.Procedure.ProcedureCallFailed} {message: parse}");
  Value r = sync_skills_from_prompt("deploy", folder(), options_with(std::move(g)));
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["error"], "{code: Neo.ClientError.Procedure.ProcedureCallFailed} {message: parse}");
  // Even on failure, the metrics still carry the query time as a float.
  EXPECT_TRUE(r["metrics"]["neo4j_query_ms"].is_number_float());
  EXPECT_EQ(log_->closes, 1);
  // Nothing was written, so no index file exists.
  EXPECT_FALSE(stdfs::exists(get_index_path(folder())));
}

TEST_F(SyncTest, StrategyChoosesTheSearch) {
  struct Case {
    const char* strategy;
    const char* first_query;  // a fragment of the first query run
  };
  // An unknown strategy name ends up in the fulltext search, as the third case shows. The semantic
  // case needs the embed stub so that the vector query can run.
  const Case cases[] = {
      {"smart", "toLower(s.name) = $query_lower"},
      {"fulltext", "db.index.fulltext.queryNodes"},
      {"no-such-strategy", "db.index.fulltext.queryNodes"},
      {"semantic", "db.index.vector.queryNodes"},
  };
  for (const Case& c : cases) {
    ScriptedGraph g;
    g.then_rows({skill("a", "alpha")});
    SyncOptions o = options_with(std::move(g));
    o.search_strategy = c.strategy;
    o.embed = [](std::string_view) { return std::optional<std::vector<double>>(std::vector<double>{1.0}); };
    Value r = sync_skills_from_prompt("deploy", folder(), o);
    EXPECT_TRUE(r["success"].get<bool>()) << c.strategy;
    // Because the first query already returns a hit, no fallback query is made, so exactly one
    // call is logged.
    ASSERT_EQ(log_->calls.size(), 1u) << c.strategy;
    EXPECT_NE(log_->calls[0].query.find(c.first_query), std::string::npos) << c.strategy;
    EXPECT_EQ(log_->calls[0].database, "skills-db");
  }
}

TEST_F(SyncTest, HitsWrittenShape) {
  ScriptedGraph g;
  g.then_rows({skill("a", "alpha"), skill("b", "beta")});
  LogCapture log("velmaris.core");
  Value r = sync_skills_from_prompt("deploy it", folder(), options_with(std::move(g)));
  // A report with hits has blocked and scan_results keys but no error or message key.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "synced", "removed", "protected", "blocked",
                                               "scan_results", "metrics"}));
  EXPECT_EQ(r["synced"], Value::parse(R"(["alpha: Title alpha", "beta: Title beta"])"));
  EXPECT_EQ(r["blocked"], Value::array());
  EXPECT_EQ(r["scan_results"], Value::array());
  // The metrics have exactly the keys of a default SyncMetrics. With no scanner installed, no scan
  // keys are added.
  EXPECT_EQ(keys(r["metrics"]), keys(SyncMetrics{}.to_dict()));
  EXPECT_EQ(r["metrics"]["files_written"], 2);
  EXPECT_GT(r["metrics"]["total_time_ms"].get<double>(), 0.0);
  EXPECT_EQ(log_->closes, 1);
  // The smart search passes the prompt as query_lower. This prompt is already lower-case.
  EXPECT_EQ(log_->calls[0].parameters["query_lower"], "deploy it");
  EXPECT_TRUE(stdfs::exists(folder() / "alpha" / "SKILL.md"));
  // The index holds the metrics of the write, before the total was known.
  Value index = Value::parse(vtest::read_file(get_index_path(folder())));
  // The index records the prompt as last_query.
  EXPECT_EQ(index["last_query"], "deploy it");
  EXPECT_EQ(index["metrics"]["total_time_ms"], 0.0);
  // The two log lines must appear in this order: first the search result, then the skipped scan.
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {Level::info, "Smart search found 2 skills by name/description match"},
                             {Level::debug, "Skill scanner not installed, skipping security scan"}}));
}

TEST_F(SyncTest, NoHitsClearsManagedSkills) {
  {
    ScriptedGraph g;
    g.then_rows({skill("a", "alpha"), skill("b", "beta")});
    sync_skills_from_prompt("first", folder(), options_with(std::move(g)));
  }
  // An empty .protected file inside beta's folder keeps that skill from being removed by later
  // syncs.
  std::ofstream(folder() / "beta" / ".protected").close();
  // The prompt is 140 ASCII characters followed by 10 two-byte characters. The message keeps only
  // the first 100 characters, so it holds nothing but x's.
  const std::string prompt = std::string(140, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  ScriptedGraph g;
  // Both the search and its fallback return no rows.
  g.then_rows({}).then_rows({});
  Value r = sync_skills_from_prompt(prompt, folder(), options_with(std::move(g)));
  // The no-hits report has a message key last, and no blocked or scan_results keys.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "synced", "removed", "protected", "metrics", "message"}));
  EXPECT_TRUE(r["success"].get<bool>());
  // alpha, which the first sync wrote, is removed, while the protected beta is listed under
  // protected and left in place.
  EXPECT_EQ(r["removed"], Value::parse(R"(["alpha"])"));
  EXPECT_EQ(r["protected"], Value::parse(R"(["beta"])"));
  EXPECT_EQ(r["message"], "No skills found for: " + std::string(100, 'x'));
  EXPECT_FALSE(stdfs::exists(folder() / "alpha"));
  // utf8_prefix counts code points rather than bytes. The first two characters of "éaé" are "éa",
  // which is 3 bytes long.
  EXPECT_EQ(text::utf8_prefix("\u00e9a\u00e9", 2), "\u00e9a");
}

TEST_F(SyncTest, ScanHandOffBlocksWarnsAndIsGuarded) {
  ScriptedGraph g;
  g.then_rows({skill("a", "alpha"), skill("b", "beta"), skill("c", "gamma")});
  SyncOptions o = options_with(std::move(g));
  // The scan runs inside the write: the folder is locked and the index does not yet list the
  // hits as synced. The report runs once, after the index was saved without the blocked skill,
  // on the search's own connection, before it is closed.
  std::vector<Value> index_at_report;
  // The value -1 marks a report that never ran.
  int closes_at_report = -1;
  // The scanner receives the folder, the hit names in search order, and a reference to the lock
  // the sync holds on the folder.
  o.scanner = [&](const stdfs::path& folder, const std::vector<std::string>& names,
                  const skills_folder::FolderLock&) {
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    const fsutil::Dir dir = skills_folder::open_folder(folder);
    // A try_lock that fails here shows the sync is still holding the folder lock while the scanner
    // runs.
    EXPECT_EQ(skills_folder::FolderLock::try_lock(dir), std::nullopt) << "the folder is not locked during the scan";
    stdfs::remove_all(folder / "beta");  // the scanner deletes what it blocks
    ScanOutcome out;
    // The value 3.456 is reported as 3.46, so the scan time is rounded to two decimals.
    out.scan_time_ms = 3.456;
    out.findings_count = 4;
    out.blocked_count = 1;
    out.warned_count = 1;
    out.results = {{"alpha", skills_folder::Verdict::passed, std::nullopt},
                   {"beta", skills_folder::Verdict::blocked, "CRITICAL"},
                   {"gamma", skills_folder::Verdict::warned, "MEDIUM"}};
    // The report callback records the close count and the saved index at the moment it runs. Both
    // are checked after the sync returns.
    out.report = [&, folder](GraphDriver&, const std::string& database) {
      EXPECT_EQ(database, "skills-db");
      closes_at_report = log_->closes;
      index_at_report.push_back(load_skill_index(folder)["skills"]);
    };
    return std::optional<ScanOutcome>(out);
  };
  Value r = sync_skills_from_prompt("deploy", folder(), o);
  // The skill the scanner blocked drops out of synced and appears under blocked.
  EXPECT_EQ(r["synced"], Value::parse(R"(["alpha: Title alpha", "gamma: Title gamma"])"));
  EXPECT_EQ(r["blocked"], Value::parse(R"(["beta"])"));
  EXPECT_EQ(json::dumps(r["scan_results"]),
            R"([{"name": "alpha", "action": "passed", "severity": null}, )"
            R"({"name": "beta", "action": "blocked", "severity": "CRITICAL"}, )"
            R"({"name": "gamma", "action": "warned", "severity": "MEDIUM"}])");
  EXPECT_EQ(r["metrics"]["scan_time_ms"], 3.46);
  EXPECT_EQ(r["metrics"]["scan_blocked"], 1);
  // The saved index lists only the skills that passed or were warned.
  EXPECT_EQ(load_skill_index(folder())["skills"], Value::parse(R"({"a": "alpha", "c": "gamma"})"));
  // A single entry shows the report ran exactly once, and it already saw the index without beta.
  EXPECT_EQ(index_at_report, (std::vector<Value>{Value::parse(R"({"a": "alpha", "c": "gamma"})")}));
  // A close count of 0 means the report ran before the search's driver was closed. The final
  // checks show one connection and one close in total.
  EXPECT_EQ(closes_at_report, 0);
  EXPECT_EQ(log_->closes, 1);
  EXPECT_EQ(connects_, 1);

  // A failing scan step is logged and the sync still succeeds.
  ScriptedGraph g2;
  g2.then_rows({skill("a", "alpha")});
  SyncOptions o2 = options_with(std::move(g2));
  // A scanner that throws is caught and logged as a warning, the sync still succeeds, and no scan
  // metrics are added.
  o2.scanner = [](auto&&...) -> std::optional<ScanOutcome> { throw std::runtime_error("scanner crashed"); };
  LogCapture log("velmaris.core");
  Value r2 = sync_skills_from_prompt("deploy", folder(), o2);
  EXPECT_TRUE(r2["success"].get<bool>());
  EXPECT_FALSE(r2["metrics"].contains("scan_time_ms"));
  EXPECT_EQ(log.lines().back(), (LogLine{Level::warning, "Scan step failed (non-fatal): scanner crashed"}));

  // Scanning switched off: no scan keys.
  ScriptedGraph g3;
  g3.then_rows({skill("a", "alpha")});
  SyncOptions o3 = options_with(std::move(g3));
  // An empty optional from the scanner means scanning is switched off.
  o3.scanner = [](auto&&...) { return std::optional<ScanOutcome>(); };
  Value r3 = sync_skills_from_prompt("deploy", folder(), o3);
  EXPECT_EQ(keys(r3["metrics"]), keys(SyncMetrics{}.to_dict()));
}

TEST_F(SyncTest, WriteFailureIsOtherFailure) {
  stdfs::create_directories(folder());
  // A regular file named alpha sits where the skill's folder must be created.
  std::ofstream(folder() / "alpha") << "a file in the way";
  ScriptedGraph g;
  g.then_rows({skill("a", "alpha")});
  Value r = sync_skills_from_prompt("deploy", folder(), options_with(std::move(g)));
  EXPECT_FALSE(r["success"].get<bool>());
  // The write error is formatted in Python's errno style, and the report still carries metrics.
  EXPECT_EQ(r["error"], "[Errno 17] File exists: '" + (folder() / "alpha").string() + "'");
  EXPECT_TRUE(r.contains("metrics"));
}

}  // namespace
}  // namespace velmaris::core
