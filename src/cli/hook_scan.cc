#include "src/cli/hook_scan.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/cli/hook_io.h"
#include "src/config/installation.h"
#include "src/config/neo4j_settings.h"
#include "src/scanner/report.h"
#include "src/scanner/scan.h"

namespace velmaris::cli {
namespace {

// The graph report ends by this long after it starts: the host waits for this hook.
constexpr auto kReportBudget = std::chrono::seconds(10);

// tool_input as an object: a text holding JSON is parsed; anything else counts as empty.
json::Value tool_input(const json::Value& payload) {
  if (!payload.is_object()) return json::Value::object();
  auto it = payload.find("tool_input");
  if (it == payload.end()) return json::Value::object();
  if (it->is_string()) {
    try {
      return json::Value::parse(it->get_ref<const std::string&>());
    } catch (const std::exception&) {
      return json::Value::object();
    }
  }
  return *it;
}

std::string skill_name(const json::Value& payload) {
  std::string name = first_text(tool_input(payload), {"skill", "name"});
  if (name.empty() && payload.is_object()) {
    if (auto args = payload.find("tool_args"); args != payload.end()) name = first_text(*args, {"skill"});
  }
  return name;
}

}  // namespace

int run_hook_scan(const CommandLine& line, std::istream& in) {
  const HookOptions& o = line.hook;
  set_up_hook_logging(o.debug);
  const vlog::Logger& log = vlog::get("velmaris");
  try {
    const std::optional<json::Value> read = read_hook_json(in, log);
    if (!read) return 0;
    const json::Value& payload = *read;

    const std::string name = skill_name(payload);
    log.debug("Post-use scan for skill: " + name);
    if (name.empty()) return 0;

    const config::Environment& env = config::process_environment();
    const std::optional<std::filesystem::path> folder = hook_skills_folder(o, env, "scanning");
    if (!folder) return 0;

    scanner::ScanConfig config = scanner::get_scan_config(env);
    if (!config.post_enabled) return 0;
    if (o.behavioral) {
      config.behavioral_enabled = true;
    } else if (o.no_behavioral) {
      config.behavioral_enabled = false;
    }

    // The post-use scan asks for the behavioural analyser whatever the environment says; only
    // --no-behavioral (without --behavioral) turns it off.
    const bool behavioral_off = !o.behavioral && o.no_behavioral;
    const scanner::SkillScanResult result = scanner::scan_used_skill(*folder, name, config, {}, behavioral_off);
    const std::string severity =
        result.max_severity ? std::string(skillscan::severity_name(*result.max_severity)) : std::string("None");
    log.debug("Scan result: action=" + std::string(skills_folder::verdict_name(result.verdict)) + ", severity=" + severity +
              ", findings=" + std::to_string(result.findings.size()));

    if (!result.findings.empty() || result.verdict != scanner::Verdict::passed) {
      try {
        const config::Neo4jSettings settings = config::get_neo4j_config(config::hook_project_dir(env), env);
        scanner::report_findings_to_neo4j({result}, settings, "post",
                                          {.deadline = std::chrono::steady_clock::now() + kReportBudget});
      } catch (const std::exception& e) {
        log.error(std::string("Failed to report to Neo4j: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    // The tool call is never held up by this hook, whatever went wrong.
    log.error(std::string("Scan failed: ") + e.what());
  } catch (...) {
    log.error("Scan failed: unknown error");
  }
  return 0;
}

}  // namespace velmaris::cli
