// Findings reporting against a real Neo4j (the seeded test fixture). Each test makes its own
// Skill nodes under the extra label VelmarisScanTest and removes them afterwards.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "lib/bolt/sync_driver.h"
#include "src/config/testing.h"
#include "src/scanner/report.h"

namespace velmaris::scanner {
namespace {

using config::testing::LogCapture;

// Builds a result with the given number of findings, each with rule_id "rule-<n>" counted from 1,
// high severity, a non-ASCII description and line_number equal to its zero-based index. is_safe
// and max_severity follow the count, so zero findings gives a safe result with no severity.
SkillScanResult result(std::string name, Verdict verdict, std::size_t findings) {
  SkillScanResult r;
  r.skill_name = std::move(name);
  r.verdict = verdict;
  r.is_safe = findings == 0;
  if (findings > 0) r.max_severity = Severity::high;
  for (std::size_t i = 0; i < findings; ++i) {
    ReportedFinding f;
    f.rule_id = "rule-" + std::to_string(i + 1);
    f.severity = Severity::high;
    f.description = "caf\u00e9 #" + std::to_string(i + 1);
    f.line_number = static_cast<std::int64_t>(i);
    r.findings.push_back(finding_map(f));
  }
  return r;
}

class ReportTest : public ::testing::Test {
 protected:
  // Tests skip unless both variables are set; otherwise leftover test nodes from an earlier run
  // are cleared first.
  void SetUp() override {
    const char* uri = std::getenv("VELMARIS_TEST_NEO4J_URI");
    const char* password = std::getenv("VELMARIS_TEST_NEO4J_PASSWORD");
    if (uri == nullptr || password == nullptr) GTEST_SKIP() << "VELMARIS_TEST_NEO4J_URI/PASSWORD not set";
    settings_.uri = uri;
    settings_.password = password;
    auto made = bolt::SyncDriver::create(uri, bolt::Auth{"neo4j", password});
    ASSERT_TRUE(made.ok());
    driver_.emplace(std::move(made).value());
    run("MATCH (n:VelmarisScanTest) DETACH DELETE n");
  }
  void TearDown() override {
    // driver_ stays empty when SetUp skipped, so cleanup runs only when a connection was made.
    if (driver_) run("MATCH (n:VelmarisScanTest) DETACH DELETE n");
  }
  // Each call opens a fresh session on "neo4j". A failed query marks the test failed but still
  // returns an empty row list, so callers that index the result need a row to exist.
  json::Value run(std::string_view query, const bolt::Map& params = {}) {
    auto r = driver_->session("neo4j").run(query, params);
    EXPECT_TRUE(r.ok()) << query << ": " << (r.ok() ? "" : r.error().text());
    json::Value rows = json::Value::array();
    if (r.ok()) {
      for (std::size_t i = 0; i < r->records().size(); ++i) rows.push_back(bolt::to_json(bolt::Value(r->record_map(i))));
    }
    return rows;
  }
  // Rows are ordered by tag, so row indices in the tests follow the tags given at creation.
  json::Value security(std::string_view name) {
    return run(
        "MATCH (s:VelmarisScanTest {name: $name}) RETURN s.security_status AS status, s.security_findings AS findings, "
        "s.security_scan_type AS type, s.security_scan_date AS date, s.tag AS tag ORDER BY s.tag",
        bolt::Map{{"name", std::string(name)}});
  }

  config::Neo4jSettings settings_;
  std::optional<bolt::SyncDriver> driver_;
};

TEST_F(ReportTest, PropertiesOnEveryNodeOfTheName) {
  // Two Skill nodes share the name vst-twin (tags 1 and 2), and tag 5 has the same name but no
  // Skill label, to show only Skill nodes are updated.
  run("CREATE (:Skill:VelmarisScanTest {name: 'vst-twin', tag: 1}), (:Skill:VelmarisScanTest {name: 'vst-twin', tag: 2}), "
      "(:Skill:VelmarisScanTest {name: 'vst-low', tag: 3}), (:Skill:VelmarisScanTest {name: 'vst-clean', tag: 4}), "
      "(:VelmarisScanTest {name: 'vst-twin', tag: 5})");
  // Total node count, compared at the end to prove the update creates nothing, not even for
  // vst-nobody, which has no node.
  const std::int64_t before = run("MATCH (n) RETURN count(n) AS n")[0]["n"].get<std::int64_t>();

  report_findings_to_neo4j({result("vst-twin", Verdict::blocked, 12), result("vst-low", Verdict::passed, 2),
                            result("vst-clean", Verdict::passed, 0), result("vst-nobody", Verdict::blocked, 1)},
                           settings_, "manual");

  const json::Value twin = security("vst-twin");
  // Three rows: tags 1 and 2 are the Skill twins, row 2 is the unlabelled tag 5 node.
  ASSERT_EQ(twin.size(), 3u);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(twin[i]["status"], "blocked");
    EXPECT_EQ(twin[i]["type"], "manual");
    EXPECT_TRUE(std::regex_match(twin[i]["date"].get<std::string>(), iso)) << twin[i]["date"];
    const std::string stored = twin[i]["findings"].get<std::string>();
    const json::Value parsed = json::Value::parse(stored);
    ASSERT_EQ(parsed.size(), 10u);  // 12 findings stored as 10, in list order
    EXPECT_EQ(parsed[0]["rule_id"], "rule-1");
    EXPECT_EQ(parsed[9]["rule_id"], "rule-10");
    // The 47-character prefix pins the separators ", " and ": " and the key order, with "unknown"
    // for the absent category.
    EXPECT_EQ(stored.substr(0, 47), R"([{"rule_id": "rule-1", "category": "unknown", ")");
    EXPECT_NE(stored.find(R"("description": "caf\u00e9 #1")"), std::string::npos);
    // The absent file_path is stored as null, and line_number 0 of the first finding is kept.
    EXPECT_NE(stored.find(R"("file_path": null, "line_number": 0)"), std::string::npos);
  }
  EXPECT_TRUE(twin[2]["status"].is_null());  // not a Skill node

  const json::Value low = security("vst-low");
  // Passed with two findings is not "safe", because safe also needs an empty findings list.
  EXPECT_EQ(low[0]["status"], "passed");
  EXPECT_EQ(json::Value::parse(low[0]["findings"].get<std::string>()).size(), 2u);
  const json::Value clean = security("vst-clean");
  EXPECT_EQ(clean[0]["status"], "safe");
  EXPECT_EQ(clean[0]["findings"], "[]");
  // Nothing was created for the name without a node.
  EXPECT_EQ(run("MATCH (n) RETURN count(n) AS n")[0]["n"].get<std::int64_t>(), before);
}

TEST_F(ReportTest, AnEmptyListWritesNothing) {
  run("CREATE (:Skill:VelmarisScanTest {name: 'vst-empty'})");
  report_findings_to_neo4j({}, settings_);
  // The node exists, so row 0 is there; its status stays null because nothing was written.
  EXPECT_TRUE(security("vst-empty")[0]["status"].is_null());
}

TEST_F(ReportTest, FailuresAreSwallowedWithADebugRecord) {
  run("CREATE (:Skill:VelmarisScanTest {name: 'vst-fail'})");
  // A port that nobody listens on: bound, never listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address leaves port 0, so bind takes a free port chosen by the system.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  config::Neo4jSettings unreachable = settings_;
  unreachable.uri = "bolt://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config::Neo4jSettings wrong_password = settings_;
  wrong_password.password = "not-the-password";
  config::Neo4jSettings bad_uri = settings_;
  bad_uri.uri = "ftp://nowhere";

  // Three failure kinds: a refused connection, a rejected login and a URI scheme the driver does
  // not take.
  for (const config::Neo4jSettings& s : {unreachable, wrong_password, bad_uri}) {
    // A fresh capture per case, so each is checked for exactly one record of its own.
    LogCapture log("velmaris.scanner");
    report_findings_to_neo4j({result("vst-fail", Verdict::blocked, 1)}, s, "post");
    ASSERT_EQ(log.lines().size(), 1u) << s.uri;
    EXPECT_EQ(log.lines()[0].level, vlog::Level::debug);
    EXPECT_EQ(log.lines()[0].message.rfind("Failed to report findings to Neo4j: ", 0), 0u) << log.lines()[0].message;
  }
  ::close(fd);
  // None of the failing cases wrote the status.
  EXPECT_TRUE(security("vst-fail")[0]["status"].is_null());
}

}  // namespace
}  // namespace velmaris::scanner
