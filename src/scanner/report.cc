#include "src/scanner/report.h"

#include <exception>
#include <stdexcept>

#include "lib/bolt/sync_driver.h"
#include "lib/log/log.h"

namespace velmaris::scanner {
namespace {

constexpr std::string_view kUpdate =
    "MATCH (s:Skill) WHERE s.name = $name "
    "SET s.security_status = $status, s.security_scan_date = $scan_date, "
    "s.security_findings = $findings, s.security_scan_type = $scan_type";

constexpr std::size_t kStoredFindings = 10;

}  // namespace

std::string findings_json(const SkillScanResult& result) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < result.findings.size() && i < kStoredFindings; ++i) list.push_back(result.findings[i]);
  return json::dumps(list);
}

void report_findings_to_neo4j(const std::vector<SkillScanResult>& results, const config::Neo4jSettings& settings,
                              std::string_view scan_type, const ReportOptions& options) {
  try {
    bolt::SyncDriverConfig driver_config;
    if (options.deadline) driver_config.deadline = *options.deadline;
    auto created = bolt::SyncDriver::create(settings.uri, bolt::Auth{settings.username, settings.password}, driver_config);
    if (!created.ok()) throw std::runtime_error(created.error().text());
    bolt::SyncDriver driver = std::move(created).value();
    bolt::SyncSession session = driver.session(settings.database.empty() ? "neo4j" : settings.database);
    for (const SkillScanResult& r : results) {
      const bool safe = r.findings.empty() && r.verdict == Verdict::passed;
      bolt::Map params{{"name", r.skill_name},
                       {"status", safe ? std::string("safe") : std::string(skills_folder::verdict_name(r.verdict))},
                       {"scan_date", json::iso_timestamp_local(std::chrono::system_clock::now())},
                       {"findings", safe ? std::string("[]") : findings_json(r)},
                       {"scan_type", std::string(scan_type)}};
      auto ran = session.run(kUpdate, params);
      if (!ran.ok()) throw std::runtime_error(ran.error().text());
    }
    driver.close();
  } catch (const std::exception& e) {
    vlog::get(kLoggerName).debug(std::string("Failed to report findings to Neo4j: ") + e.what());
  }
}

}  // namespace velmaris::scanner
