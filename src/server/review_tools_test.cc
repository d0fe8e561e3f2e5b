/*
 * Tests for the review tools: the answer texts, the portal URL lookup and the tool handlers
 * themselves. The text functions get hand-built scan results or raw JSON bodies and are compared
 * against exact strings, including the cases where a body must make them throw. The handler tests
 * set process environment variables and give a ServerContext a temporary skills folder. They run
 * each handler to completion through call_tool and unset the variables afterwards, so these tests
 * share and change process-wide state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/config/testing.h"
#include "src/server/review_tools.h"
#include "src/server/server.h"

namespace velmaris::server {
namespace {

// Builds one finding map with a fixed rule, severity, title and description. The file path is set
// only when non-empty. line_number and remediation are then overwritten with the given JSON
// values, so a test can feed null, empty or zero values that a ReportedFinding would not hold.
json::Value finding(std::string file_path, json::Value line, json::Value remediation) {
  scanner::ReportedFinding f;
  f.rule_id = "exec-1";
  f.severity = scanner::Severity::high;
  f.title = "Runs a download";
  f.description = "Pipes curl into a shell";
  if (!file_path.empty()) f.file_path = file_path;
  json::Value m = scanner::finding_map(f);
  m["line_number"] = std::move(line);
  m["remediation"] = std::move(remediation);
  return m;
}

TEST(ScanReportText, FindingLinesAndTheCleanCase) {
  scanner::SkillScanResult r;
  r.skill_name = "dl";
  r.is_safe = false;
  r.verdict = scanner::Verdict::blocked;
  r.max_severity = scanner::Severity::high;
  r.scan_time_ms = 1.25;
  r.findings = {finding("", 7, "Remove it"), finding("run.sh", 0, nullptr), finding("run.sh", 12, "")};
  EXPECT_EQ(scan_report_text(r),
            "Security Scan: dl\nStatus: BLOCKED\nSafe: False\nScan time: 1.2ms\nMax severity: HIGH\n"
            "\nFindings (3):\n"
            "\n  [HIGH] exec-1: Runs a download\n    Pipes curl into a shell\n    Fix: Remove it\n"
            "\n  [HIGH] exec-1: Runs a download\n    Pipes curl into a shell\n    File: run.sh\n"
            "\n  [HIGH] exec-1: Runs a download\n    Pipes curl into a shell\n    File: run.sh:12\n");
  // A result with no findings reads Safe: True, shows 0.04 as "0.0ms" and ends with the no-issues
  // line. The expected text has no Max severity line.
  scanner::SkillScanResult clean;
  clean.skill_name = "ok";
  clean.verdict = scanner::Verdict::passed;
  clean.scan_time_ms = 0.04;
  EXPECT_EQ(scan_report_text(clean), "Security Scan: ok\nStatus: PASSED\nSafe: True\nScan time: 0.0ms\n\nNo security issues found.");
}

// The empty "changes" array adds no section. Issues are listed as "  - " items and diff lines are
// indented by two spaces.
TEST(PortalTexts, ImprovementPiecesShownOnlyWhenPresent) {
  EXPECT_EQ(improvement_text("s", "/k/s/SKILL.md", R"({"issues_found": ["vague"], "changes": [], "diff": ["-a", "+b"]})"),
            "Skill Improvement: s\n========================================\n\n"
            "Issues Found:\n  - vague\n\nDiff:\n  -a\n  +b\n\n");
  // The improved content is framed by two bars of 40 box-drawing characters and followed by the
  // apply hint naming the skill file. usage.remaining of 4 adds the closing line with the API
  // calls left.
  std::string bar;
  for (int i = 0; i < 40; ++i) bar += "\u2500";
  EXPECT_EQ(improvement_text("s", "/k/s/SKILL.md", R"({"improved": "# New", "usage": {"remaining": 4}})"),
            "Skill Improvement: s\n========================================\n\n"
            "Improved SKILL.md:\n" + bar + "\n# New\n" + bar + "\n\nTo apply: overwrite /k/s/SKILL.md with the improved content above."
            "\n\nAPI calls remaining this month: 4");
  // A top-level array, a "changes" member that is a number, and a body that is not JSON all throw.
  EXPECT_THROW(improvement_text("s", "f", "[1]"), std::exception);
  EXPECT_THROW(improvement_text("s", "f", R"({"changes": 3})"), std::exception);
  EXPECT_THROW(improvement_text("s", "f", "not json"), std::exception);
}

// An empty object gives the defaults: Status UNKNOWN, Safe unknown, no Scan time line and the
// no-issues line.
TEST(PortalTexts, RemoteScanDefaultsAndFindings) {
  EXPECT_EQ(remote_scan_text("s", "{}"), "Remote Security Scan: s\nStatus: UNKNOWN\nSafe: unknown\n\nNo security issues found.");
  // In the first finding, a missing rule_id and title show as "?" and the empty description gives
  // no line. In the second, the missing severity shows as "[?]" and the null title as "None". A
  // duration of 12.34 shows as "12.3ms", and a remaining count of 2.0 keeps its ".0".
  EXPECT_EQ(remote_scan_text("s", R"({"status": "flagged", "is_safe": false, "scan_duration_ms": 12.34,
      "findings": [{"severity": "HIGH", "description": "", "file_path": "a.py", "line_number": 0},
                   {"rule_id": "r2", "title": null, "description": "d", "remediation": "fix", "file_path": "b.sh", "line_number": 3}],
      "usage": {"remaining": 2.0}})"),
            "Remote Security Scan: s\nStatus: flagged\nSafe: False\nScan time: 12.3ms\n"
            "\nFindings (2):\n"
            "\n  [HIGH] ?: ?\n    File: a.py\n"
            "\n  [?] r2: None\n    d\n    Fix: fix\n    File: b.sh:3\n"
            "\n\nAPI calls remaining this month: 2.0");
  // A duration of 0 gives no Scan time line, while is_safe true reads "True".
  EXPECT_EQ(remote_scan_text("s", R"({"scan_duration_ms": 0, "is_safe": true})"),
            "Remote Security Scan: s\nStatus: UNKNOWN\nSafe: True\n\nNo security issues found.");
  // A finding that is not an object, and a duration that is not a number, both throw.
  EXPECT_THROW(remote_scan_text("s", R"({"findings": ["x"]})"), std::exception);
  EXPECT_THROW(remote_scan_text("s", R"({"scan_duration_ms": "fast"})"), std::exception);
}

// An answer nested beyond any the portal gives is refused as not JSON before anything writes
// its values out (each level a step of recursion).
TEST(PortalTexts, DeeplyNestedAnswersAreRefused) {
  // 200000 opening brackets and as many closing ones. Each body puts this value under a member the
  // text functions read: improved, usage.remaining, status, and a finding's description.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& body : {R"({"improved": )" + deep + "}", R"({"usage": {"remaining": )" + deep + "}}"}) {
    EXPECT_THROW(improvement_text("s", "f", body), std::exception);
  }
  for (const std::string& body : {R"({"status": )" + deep + "}", R"({"findings": [{"description": )" + deep + "}]}"}) {
    EXPECT_THROW(remote_scan_text("s", body), std::exception);
  }
}

// The variable wins once it is trimmed of blanks, the newline and the trailing "/". A file holding
// only a newline gives nullopt. Only the file's first line is used, without "\r" or any of its
// trailing slashes. A blank variable falls back to the file, and an empty installation directory
// gives nullopt.
TEST(PortalUrl, EnvironmentThenDeploymentFileThenNone) {
  config::testing::TempDir dir;
  auto Env = [](std::map<std::string, std::string, std::less<>> vars = {}) { return config::MapEnvironment(std::move(vars)); };
  EXPECT_EQ(portal_url(Env({{"VELMARIS_PORTAL_URL", " https://portal.test/ \n"}}), dir.path()), "https://portal.test");
  EXPECT_EQ(portal_url(Env(), dir.path()), std::nullopt);
  dir.write("portal-url", "\n");  // what the build writes for an empty setting
  EXPECT_EQ(portal_url(Env(), dir.path()), std::nullopt);
  dir.write("portal-url", "https://deployed.test//\r\nsecond line\n");
  EXPECT_EQ(portal_url(Env(), dir.path()), "https://deployed.test");
  EXPECT_EQ(portal_url(Env({{"VELMARIS_PORTAL_URL", "  "}}), dir.path()), "https://deployed.test");
  EXPECT_EQ(portal_url(Env(), ""), std::nullopt);
}

// The purpose line is followed by four numbered steps, the first naming the given token page.
TEST(PortalTexts, MissingToken) {
  EXPECT_EQ(missing_token_text("To use the remote scanner:", "https://p.test/portal/api-tokens"),
            "VELMARIS_API_TOKEN not set.\n\nTo use the remote scanner:\n1. Log in at https://p.test/portal/api-tokens\n"
            "2. Create an API token\n3. Set: export VELMARIS_API_TOKEN=vlm_0123456789abcdef0123456789abcdef\n"
            "4. Restart Claude Code");
}

// One call of a tool's handler on a loop of its own; the text it answers.
std::string call_tool(const mcp::Tool& tool, const std::string& skill) {
  // Each call gets a fresh io_context, so the spawned coroutine and any work it posts finish
  // before io.run returns. The tools report failures as text, so a tool error here fails the test.
  boost::asio::io_context io;
  mcp::ToolResult out;
  mcp::Json args = mcp::Json::object();
  args["skill_name"] = skill;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await tool.handler(args); }, boost::asio::detached);
  io.run();
  EXPECT_FALSE(out.is_error) << out.text;
  return out.text;
}

// The token is read at each call: set, emptied and unset between calls of one tool, each call
// answers by the token of its own moment (no request is made: the skill is missing).
TEST(PortalTools, TheTokenIsReadAtEachCall) {
  // A portal URL is set so that the portal tools have one, and the answers below differ only by
  // the token.
  config::testing::TempDir dir;
  ::setenv("VELMARIS_PORTAL_URL", "https://127.0.0.1:9", 1);
  ::unsetenv("VELMARIS_API_TOKEN");
  auto context = std::make_shared<ServerContext>();
  context->skills_path = dir.path();
  const std::vector<mcp::Tool> tools = {improve_skill_tool(context), check_skill_remote_tool(context)};
  for (const mcp::Tool& tool : tools) {
    ::unsetenv("VELMARIS_API_TOKEN");
    // rfind with position 0 returning 0 checks that the answer starts with the missing-token text.
    EXPECT_EQ(call_tool(tool, "absent").rfind("VELMARIS_API_TOKEN not set.\n", 0), 0u) << tool.name;
    ::setenv("VELMARIS_API_TOKEN", "vlm_per_call", 1);
    // With a token, the tool goes on to look for the skill and names the skills folder it
    // searched.
    EXPECT_EQ(call_tool(tool, "absent"), "Skill not found: absent\nMake sure the skill exists in " + dir.path().string())
        << tool.name;
    ::setenv("VELMARIS_API_TOKEN", "", 1);
    // A token set to the empty string counts as not set.
    EXPECT_EQ(call_tool(tool, "absent").rfind("VELMARIS_API_TOKEN not set.\n", 0), 0u) << tool.name;
  }
  ::unsetenv("VELMARIS_API_TOKEN");
  ::unsetenv("VELMARIS_PORTAL_URL");
}

// A project whose .claude is a link to the user's own folder: none of the review tools reads a
// skill there (so none is sent to the portal); each answers why, as the folder tools do.
TEST(ReviewTools, NeverReadASkillThroughALinkPlantedInTheProject) {
  // The skill sits outside the project, and the project's .claude is a link to that outside
  // folder, so skills_path reaches it only through the link.
  config::testing::TempDir project, outside;
  const std::filesystem::path own = outside.path() / "skills" / "mine";
  outside.write("skills/mine/SKILL.md", "---\nname: mine\n---\n\nprivate notes\n");
  std::filesystem::create_symlink(outside.path(), project.path() / ".claude");
  ::setenv("CLAUDE_PROJECT_DIR", project.path().c_str(), 1);
  ::setenv("VELMARIS_PORTAL_URL", "https://127.0.0.1:9", 1);
  ::setenv("VELMARIS_API_TOKEN", "vlm_link_test", 1);
  auto context = std::make_shared<ServerContext>();
  context->skills_path = project.path() / ".claude" / "skills";
  // The exact refusal names the skills folder, the link, the project and the variable that would
  // allow following it.
  const std::string refusal = "Not using the skills folder " + context->skills_path.string() + ": " +
                              (project.path() / ".claude").string() + " is a symbolic link inside the project " +
                              project.path().string() +
                              " (to follow it, name the folder it leads to in VELMARIS_ALLOW_SKILLS_LINK)";
  for (const mcp::Tool& tool : {scan_skill_tool(context), improve_skill_tool(context), check_skill_remote_tool(context)}) {
    EXPECT_EQ(call_tool(tool, "mine"), refusal) << tool.name;
  }
  // The skill file still holds its original text after all three calls.
  EXPECT_EQ(vtest::read_file(own / "SKILL.md"), "---\nname: mine\n---\n\nprivate notes\n");
  ::unsetenv("VELMARIS_API_TOKEN");
  ::unsetenv("VELMARIS_PORTAL_URL");
  ::unsetenv("CLAUDE_PROJECT_DIR");
}

}  // namespace
}  // namespace velmaris::server
