/*
 * Implements three review tools. scan_skill runs the local scanner over a skill folder, stores the
 * result on the graph and formats the findings. improve_skill and check_skill_remote send a
 * skill's SKILL.md to the portal over HTTPS and turn its JSON answer into text. Each handler first
 * checks the skills folder through usable_folder, then runs its blocking work through
 * run_off_the_loop_or_here, and that work captures its own copies of whatever it reads.
 * portal_tool holds the shared flow of both portal tools; a PortalCall supplies the API path, time
 * limit and answer formatter. Most portal failures come back as successful results carrying
 * explanatory text.
 */
#include "src/server/review_tools.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "lib/fs/fs.h"
#include "lib/http/http.h"
#include "lib/text/python_text.h"
#include "src/config/installation.h"
#include "src/config/neo4j_settings.h"
#include "src/config/server_config.h"
#include "src/scanner/report.h"
#include "src/server/off_loop.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr const char* kRewritePath = "/api/skills/rewrite";
constexpr const char* kScanPath = "/api/skills/scan";
constexpr const char* kTokenPagePath = "/portal/api-tokens";
constexpr const char* kTokenVariable = "VELMARIS_API_TOKEN";
constexpr const char* kExampleToken = "vlm_0123456789abcdef0123456789abcdef";
// The portal's reads are of skills the store wrote; anything larger is not sent.
constexpr std::size_t kMaxSkillBytes = 4u << 20;
// The portal's answer at most: a rewrite of the largest skill sent, with its diff and lists.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// A count of zero or less gives the empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Python's truth value of a JSON value.
bool truthy(const json::Value& v) {
  // Numbers are compared as doubles, so 0, 0.0 and -0.0 are false and 0.5 is true; types not
  // listed fall to the default and count as true.
  switch (v.type()) {
    case json::Value::value_t::null:
      return false;
    case json::Value::value_t::boolean:
      return v.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();  // json's empty() is false for every string
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// Absence yields a reference to a function-local static null, which stays valid after return and
// lets callers test is_null without copying.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// A list member: absent or null counts as empty; any other type than a list is refused.
const json::Value& list_member(const json::Value& object, const char* key) {
  // A present value of another type, such as "issues_found": "x", throws "'issues_found' is not a
  // list"; portal_answer turns that into error text.
  static const json::Value empty = json::Value::array();
  const json::Value& v = member(object, key);
  if (v.is_null()) return empty;
  if (!v.is_array()) throw std::runtime_error("'" + std::string(key) + "' is not a list");
  return v;
}

// The portal's answers are a few levels deep; a deeper one is refused unparsed, since the texts
// made of its values recurse once per level.
constexpr int kMaxAnswerNesting = 64;

// The depth is checked on the raw text before parsing, so an overly nested answer never reaches
// the parser or the recursive py_str calls. A parse error or a non-object answer throws, and
// portal_answer turns either into error text.
json::Value object_body(const std::string& body) {
  if (json::nests_deeper_than(body, kMaxAnswerNesting)) {
    throw std::runtime_error("the response is nested deeper than " + std::to_string(kMaxAnswerNesting) + " levels");
  }
  json::Value parsed = json::Value::parse(body);
  if (!parsed.is_object()) throw std::runtime_error("the response is not a JSON object");
  return parsed;
}

// Empty unless "usage" is an object holding "remaining"; the value is printed through py_str after
// a blank line.
std::string remaining_text(const json::Value& data) {
  const json::Value& usage = member(data, "usage");
  if (!usage.is_object() || !usage.contains("remaining")) return "";
  return "\n\nAPI calls remaining this month: " + json::py_str(usage["remaining"]);
}

// A value that is not a number throws with the key named in the message.
std::string one_decimal(const json::Value& v, const char* what) {
  if (!v.is_number()) throw std::runtime_error("'" + std::string(what) + "' is not a number");
  return json::fixed(v.get<double>(), 1);
}

std::string not_configured_text(const std::string& purpose) {
  return "The Velmaris portal is not configured for this installation, so the " + purpose +
         " cannot be reached.\nSet VELMARIS_PORTAL_URL to the portal's base URL (scheme and host) and restart "
         "Claude Code.";
}

// Appends the token page path to the base URL; without a portal, a placeholder phrase is shown
// instead.
std::string token_page(const std::optional<std::string>& portal) {
  return portal ? *portal + kTokenPagePath : std::string("the portal's API-token page (no portal configured)");
}

// SKILL.md of the named skill, read without following a link at the skill's folder or file
// (so a planted link never sends another file to the portal); nullopt when it is missing.
std::optional<std::string> read_skill_file(const stdfs::path& skills, const std::string& name) {
  // Names the folder check refuses count as missing before any directory is opened.
  if (!skills_folder::is_folder_name(name)) return std::nullopt;
  std::optional<fsutil::Dir> dir = fsutil::Dir::open(skills);
  if (!dir) return std::nullopt;
  std::optional<fsutil::Dir> folder = dir->open_dir(name);
  if (!folder || folder->stat(skills_folder::kSkillFile).kind != fsutil::EntryKind::file) return std::nullopt;
  std::string text;
  // The read is bounded by kMaxSkillBytes. A failed read throws its message, which portal_answer
  // reports as an API error.
  if (fsutil::Status s = folder->read_file(skills_folder::kSkillFile, text, kMaxSkillBytes); !s) {
    throw std::runtime_error(s.error().message);
  }
  return text;
}

// A portal tool's fixed parts.
struct PortalCall {
  std::string purpose;     // "skill rewriter" / "remote scanner"
  std::string api;         // "rewriter" / "scanner"
  std::string path;        // below the portal's base URL
  std::chrono::milliseconds timeout;
  // A plain function pointer, so a PortalCall copies cheaply into each handler and worker lambda.
  std::string (*format)(const std::string& name, const std::string& skill_file, const std::string& body);
};

std::string format_improvement(const std::string& name, const std::string& file, const std::string& body) {
  return improvement_text(name, file, body);
}
// The remote scan text does not show the skill file path, so that argument is ignored.
std::string format_remote_scan(const std::string& name, const std::string&, const std::string& body) {
  return remote_scan_text(name, body);
}

// Test-only, not a user setting: VELMARIS_TEST_PORTAL_TIMEOUT_MS replaces both time limits, so
// the cross-process tests see a time-out in a second.
std::chrono::milliseconds portal_timeout(std::chrono::milliseconds normal) {
  // Read each time a tool is made, since improve_skill_tool and check_skill_remote_tool call this
  // when building their PortalCall.
  const std::optional<std::string> text = config::process_environment().get("VELMARIS_TEST_PORTAL_TIMEOUT_MS");
  if (!text) return normal;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole text must be a positive integer: "1000" gives 1000 ms, while "1000ms", "0", "-5" or
  // an overflowing value keep the normal limit.
  if (ec == std::errc() && end == text->data() + text->size() && n > 0) return std::chrono::milliseconds(n);
  return normal;
}

// The work of one portal call, off the loop: every value it reads is its own.
std::string portal_answer(const PortalCall& call, const std::optional<std::string>& portal, const stdfs::path& skills,
                          const std::string& name, const std::string& skills_shown) {
  // Checks run in order (portal, token, HTTPS, skill file), so a misconfigured installation never
  // reads the skill or opens a connection.
  if (!portal) return not_configured_text(call.purpose);
  const std::optional<std::string> token = config::process_environment().get(kTokenVariable);
  // An empty token counts as unset.
  if (!token || token->empty()) return missing_token_text("To use the " + call.purpose + ":", token_page(portal));
  // The token travels only over HTTPS: a plain-HTTP portal is never sent a request.
  if (!portal->starts_with("https://")) {
    const std::string text = "Error calling " + call.api + " API: the portal URL must start with https:// (the API token "
                             "is sent over HTTPS only): " + *portal;
    config::server_logger().error(text);
    return text;
  }
  // Everything from here on, including read errors, transport errors and formatter exceptions, is
  // turned into "Error calling <api> API: ..." text and logged.
  try {
    const std::optional<std::string> content = read_skill_file(skills, name);
    if (!content) return "Skill not found: " + name + "\nMake sure the skill exists in " + skills_shown;
    json::Value body = json::Value::object();
    body["content"] = *content;
    http::Request request;
    request.method = "POST";
    // portal_url strips trailing slashes, so joining the path that begins with "/" gives a single
    // slash.
    request.url = *portal + call.path;
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    request.body = json::dumps(body);
    request.timeout = call.timeout;
    request.https_only = true;
    request.max_body_bytes = kMaxAnswerBytes;
    // The CA file named by SSL_CERT_FILE, as for the model hub; else the system's.
    if (std::optional<std::string> ca = config::process_environment().get("SSL_CERT_FILE"); ca && !ca->empty()) {
      request.ca_file = *ca;
    }
    const http::Outcome outcome = http::perform(request);
    if (!outcome.ok()) {
      // A time-out gets its own message and is not logged; any other transport failure is thrown
      // into the catch below.
      if (outcome.timed_out) {
        return "Request timed out. The " + call.api + " API may be temporarily unavailable.";
      }
      throw std::runtime_error(outcome.error);
    }
    const http::Response& response = *outcome.response;
    // 401 and 429 get fixed guidance; any other status except 200 echoes the status and raw body.
    if (response.status == 401) {
      return "Invalid or revoked API token. Create a new one at:\n" + token_page(portal);
    }
    if (response.status == 429) {
      return "Monthly rate limit reached (5 calls/month per token).\nUsage resets on the 1st of each month (UTC).";
    }
    if (response.status != 200) {
      return "API error (" + std::to_string(response.status) + "): " + response.body;
    }
    // The path shown uses the configured skills_path, not the resolved folder that was read: with
    // shown "/s" and name "pdf" it is "/s/pdf/" followed by the skill file name.
    return call.format(name, (stdfs::path(skills_shown) / name / std::string(skills_folder::kSkillFile)).string(),
                       response.body);
  } catch (const std::exception& e) {
    const std::string text = "Error calling " + call.api + " API: " + e.what();
    config::server_logger().error(text);
    return text;
  }
}

// The required string parameter skill_name shared by all three tools.
mcp::Param skill_param(const char* description) {
  return {.name = "skill_name", .type = mcp::Type::string, .description = description, .required = mcp::Required::yes};
}

mcp::Tool portal_tool(std::shared_ptr<const ServerContext> context, std::string name, std::vector<std::string> lines,
                      const char* param, PortalCall call) {
  mcp::Tool tool;
  tool.name = std::move(name);
  // The portal is fixed for the server's life: read once, when the tool is made.
  const std::optional<std::string> portal = portal_url(config::process_environment(), config::installation_directory());
  // A blank line, then the token lines are appended after the caller's description.
  lines.push_back("");
  lines.push_back("Requires VELMARIS_API_TOKEN environment variable set with a valid API token.");
  lines.push_back("Create tokens at " + token_page(portal));
  tool.description_lines = std::move(lines);
  tool.params = {skill_param(param)};
  // context, portal and call are captured by value, so each call reuses them without reading the
  // environment again.
  tool.handler = [context, portal, call](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::string name = args["skill_name"].get<std::string>();
    // A non-empty refusal is returned as the tool's text, and no work starts.
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    const stdfs::path skills = usable.folder;
    const std::string shown = context->skills_path.string();
    // All five values are copied into the work, since it may outlive this coroutine when the call
    // is cancelled.
    std::function<std::string()> work = [call, portal, skills, name, shown] {
      return portal_answer(call, portal, skills, name, shown);
    };
    std::string text = co_await run_off_the_loop_or_here<std::string>(std::move(work));
    co_return mcp::ToolResult::success(std::move(text));
  };
  return tool;
}

}  // namespace

std::optional<std::string> portal_url(const config::Environment& env, const stdfs::path& installation_dir) {
  auto clean = [](std::string_view text) -> std::optional<std::string> {
    std::string_view v = ::text::strip(text);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  if (std::optional<std::string> value = env.get(kPortalUrlVariable)) {
    if (std::optional<std::string> url = clean(*value)) return url;
  }
  // Without an installation directory there is no file to fall back on.
  if (installation_dir.empty()) return std::nullopt;
  std::ifstream in(installation_dir / kPortalUrlFile, std::ios::binary);
  std::string line;
  // A file that is missing or has no first line gives no portal.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return clean(line);
}

std::string missing_token_text(const std::string& purpose, const std::string& page) {
  return std::string("VELMARIS_API_TOKEN not set.\n\n") + purpose + "\n1. Log in at " + page +
         "\n2. Create an API token\n3. Set: export VELMARIS_API_TOKEN=" + kExampleToken + "\n4. Restart Claude Code";
}

// The verdict is upper-cased and is_safe is printed as True or False. Each finding always shows
// severity, rule, title and description. Remediation and file path appear only when truthy, and
// the line number only inside the file line, so a line of 0 or an empty path is left out.
std::string scan_report_text(const scanner::SkillScanResult& r) {
  std::string text = "Security Scan: " + r.skill_name + "\n";
  text += "Status: " + ::text::ascii_upper(skills_folder::verdict_name(r.verdict)) + "\n";
  text += std::string("Safe: ") + (r.is_safe ? "True" : "False") + "\n";
  text += "Scan time: " + json::fixed(r.scan_time_ms, 1) + "ms\n";
  if (r.max_severity) text += "Max severity: " + std::string(skillscan::severity_name(*r.max_severity)) + "\n";
  if (r.findings.empty()) return text + "\nNo security issues found.";
  text += "\nFindings (" + std::to_string(r.findings.size()) + "):\n";
  for (const json::Value& f : r.findings) {
    text += "\n  [" + json::py_str(member(f, "severity")) + "] " + json::py_str(member(f, "rule_id")) + ": " +
            json::py_str(member(f, "title")) + "\n";
    text += "    " + json::py_str(member(f, "description")) + "\n";
    if (truthy(member(f, "remediation"))) text += "    Fix: " + json::py_str(member(f, "remediation")) + "\n";
    if (truthy(member(f, "file_path"))) {
      text += "    File: " + json::py_str(member(f, "file_path"));
      if (truthy(member(f, "line_number"))) text += ":" + json::py_str(member(f, "line_number"));
      text += "\n";
    }
  }
  return text;
}

// Sections follow a fixed order (issues, changes, diff), and each is skipped when absent, null or
// empty. Diff lines are indented without a dash. Improved content is framed by 40-character rules
// only when truthy, and usage is appended last.
std::string improvement_text(const std::string& name, const std::string& skill_file, const std::string& body) {
  const json::Value data = object_body(body);
  std::string text = "Skill Improvement: " + name + "\n" + repeat("=", 40) + "\n\n";
  auto section = [&](const char* key, const char* heading, const char* bullet) {
    const json::Value& items = list_member(data, key);
    if (items.empty()) return;
    text += std::string(heading) + "\n";
    for (const json::Value& item : items) text += bullet + json::py_str(item) + "\n";
    text += "\n";
  };
  section("issues_found", "Issues Found:", "  - ");
  section("changes", "Changes Made:", "  - ");
  section("diff", "Diff:", "  ");
  const json::Value& improved = member(data, "improved");
  if (truthy(improved)) {
    const std::string rule = repeat("\u2500", 40);
    text += "Improved SKILL.md:\n" + rule + "\n" + json::py_str(improved) + "\n" + rule + "\n\n" + "To apply: overwrite " +
            skill_file + " with the improved content above.";
  }
  return text + remaining_text(data);
}

// Missing "status" or "is_safe" keys show UNKNOWN or unknown. A scan duration appears only when
// truthy, and must then be a number.
std::string remote_scan_text(const std::string& name, const std::string& body) {
  const json::Value data = object_body(body);
  std::string text = "Remote Security Scan: " + name + "\n";
  text += "Status: " + (data.contains("status") ? json::py_str(data["status"]) : std::string("UNKNOWN")) + "\n";
  text += "Safe: " + (data.contains("is_safe") ? json::py_str(data["is_safe"]) : std::string("unknown")) + "\n";
  if (truthy(member(data, "scan_duration_ms"))) text += "Scan time: " + one_decimal(data["scan_duration_ms"], "scan_duration_ms") + "ms\n";
  const json::Value& findings = list_member(data, "findings");
  if (findings.empty()) {
    text += "\nNo security issues found.";
  } else {
    text += "\nFindings (" + std::to_string(findings.size()) + "):\n";
    for (const json::Value& f : findings) {
      // A finding that is not an object throws, so the whole answer becomes error text rather than
      // partial findings.
      if (!f.is_object()) throw std::runtime_error("a finding is not an object");
      // Each missing key is shown as "?".
      auto shown = [&f](const char* key) { return f.contains(key) ? json::py_str(f[key]) : std::string("?"); };
      text += "\n  [" + shown("severity") + "] " + shown("rule_id") + ": " + shown("title") + "\n";
      if (truthy(member(f, "description"))) text += "    " + json::py_str(f["description"]) + "\n";
      if (truthy(member(f, "remediation"))) text += "    Fix: " + json::py_str(f["remediation"]) + "\n";
      if (truthy(member(f, "file_path"))) {
        text += "    File: " + json::py_str(f["file_path"]);
        if (truthy(member(f, "line_number"))) text += ":" + json::py_str(f["line_number"]);
        text += "\n";
      }
    }
  }
  return text + remaining_text(data);
}

mcp::Tool scan_skill_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "scan_skill";
  tool.description_lines = {"Run security scan on a specific skill.",
                            "",
                            "Runs both Static (YARA/YAML pattern detection) and Behavioral (AST dataflow)",
                            "analyzers. Returns findings with severity, rule ID, description, and remediation.",
                            "",
                            "Results are also written to Neo4j for admin queries.",
                            "",
                            "Actions based on severity:",
                            "- CRITICAL/HIGH: skill would be blocked (deleted) during sync",
                            "- MEDIUM: warning banner injected",
                            "- LOW: informational only"};
  tool.params = {skill_param("Name of the skill to scan for security issues")};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::string name = args["skill_name"].get<std::string>();
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    const stdfs::path skills = usable.folder;
    const std::string shown = context->skills_path.string();
    std::function<std::string()> work = [skills, shown, name]() -> std::string {
      // A missing folder is answered as text, before any scanner is made.
      if (!scanner::skill_folder_exists(skills, name)) {
        return "Skill folder not found: " + name + "\nMake sure the skill exists in " + shown;
      }
      // Builds its own ScanConfig rather than reading the environment's, so the pre-use switch and
      // threshold from the environment do not apply here.
      scanner::ScanConfig all_on;
      all_on.behavioral_enabled = true;
      all_on.threshold = scanner::Severity::high;
      const std::unique_ptr<scanner::Scanner> made = scanner::create_scanner(all_on);
      const scanner::SkillScanResult result = scanner::scan_skill_folder(skills / name, *made, all_on.threshold);
      // Reading the graph settings happens inside the try, so missing settings or a failed report
      // only log a warning, and the scan text is still returned; these results are stored with
      // scan type "manual".
      try {
        const config::Neo4jSettings settings = config::get_neo4j_config();
        scanner::report_findings_to_neo4j({result}, settings, "manual");
      } catch (const std::exception& e) {
        config::server_logger().warning(std::string("Failed to report scan to Neo4j: ") + e.what());
      }
      return scan_report_text(result);
    };
    std::string text = co_await run_off_the_loop_or_here<std::string>(std::move(work));
    co_return mcp::ToolResult::success(std::move(text));
  };
  return tool;
}

// The rewriter allows 60 seconds unless the test variable replaces it; the value is fixed when the
// tool is made.
mcp::Tool improve_skill_tool(std::shared_ptr<const ServerContext> context) {
  return portal_tool(std::move(context), "improve_skill",
                     {"Improve a SKILL.md using the Velmaris portal API (Claude AI rewriter).", "",
                      "Reads the active skill's SKILL.md, sends it to the Velmaris rewriter API,",
                      "and returns the improved version with a diff of changes."},
                     "Name of the active skill to improve using AI",
                     PortalCall{"skill rewriter", "rewriter", kRewritePath, portal_timeout(std::chrono::seconds(60)),
                                format_improvement});
}

// The remote scanner allows 30 seconds, with the same test override, fixed when the tool is made.
mcp::Tool check_skill_remote_tool(std::shared_ptr<const ServerContext> context) {
  return portal_tool(std::move(context), "check_skill_remote",
                     {"Scan a SKILL.md for security issues using the Velmaris portal API (Velmaris Remote Scanner).",
                      "", "Reads the active skill's SKILL.md, sends it to the Velmaris scanner API,",
                      "and displays security findings."},
                     "Name of the active skill to scan remotely",
                     PortalCall{"remote scanner", "scanner", kScanPath, portal_timeout(std::chrono::seconds(30)),
                                format_remote_scan});
}

}  // namespace velmaris::server
