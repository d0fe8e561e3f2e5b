/*
 * Stores scan verdicts and findings on Skill nodes in Neo4j. findings_update turns one result into
 * kFindingsUpdate's parameters, findings_json caps how many findings are kept, and
 * report_findings_to_neo4j runs one update per result over a single driver and session, logging
 * any failure at debug level instead of throwing.
 */
#include "src/scanner/report.h"

#include <exception>
#include <stdexcept>

#include "lib/bolt/sync_driver.h"
#include "lib/log/log.h"

namespace velmaris::scanner {
namespace {

// Cap on stored findings; more are dropped from the stored text.
constexpr std::size_t kStoredFindings = 10;

}  // namespace

std::string findings_json(const SkillScanResult& result) {
  json::Value list = json::Value::array();
  // With 12 findings only indices 0 to 9 are stored, in list order.
  for (std::size_t i = 0; i < result.findings.size() && i < kStoredFindings; ++i) list.push_back(result.findings[i]);
  return json::dumps(list);
}

FindingsUpdate findings_update(const SkillScanResult& r, std::string_view scan_type) {
  // Safe needs both no findings and a passed verdict; a passed result with findings keeps the
  // status "passed".
  const bool safe = r.findings.empty() && r.verdict == Verdict::passed;
  return {r.skill_name, safe ? std::string("safe") : std::string(skills_folder::verdict_name(r.verdict)),
          json::iso_timestamp_local(std::chrono::system_clock::now()), safe ? std::string("[]") : findings_json(r),
          std::string(scan_type)};
}

void report_findings_to_neo4j(const std::vector<SkillScanResult>& results, const config::Neo4jSettings& settings,
                              std::string_view scan_type, const ReportOptions& options) {
  try {
    bolt::SyncDriverConfig driver_config;
    // Without a deadline the driver's default config applies.
    if (options.deadline) driver_config.deadline = *options.deadline;
    auto created = bolt::SyncDriver::create(settings.uri, bolt::Auth{settings.username, settings.password}, driver_config);
    if (!created.ok()) throw std::runtime_error(created.error().text());
    bolt::SyncDriver driver = std::move(created).value();
    // An empty database setting falls back to "neo4j".
    bolt::SyncSession session = driver.session(settings.database.empty() ? "neo4j" : settings.database);
    for (const SkillScanResult& r : results) {
      FindingsUpdate u = findings_update(r, scan_type);
      bolt::Map params{{"name", std::move(u.name)},
                       {"status", std::move(u.status)},
                       {"scan_date", std::move(u.scan_date)},
                       {"findings", std::move(u.findings)},
                       {"scan_type", std::move(u.scan_type)}};
      auto ran = session.run(kFindingsUpdate, params);
      // The first failing update ends the loop; results already written stay written and later
      // ones are skipped.
      if (!ran.ok()) throw std::runtime_error(ran.error().text());
    }
    driver.close();
  } catch (const std::exception& e) {
    // Every failure, from driver creation to a single update, ends here, so the caller never sees
    // an exception.
    vlog::get(kLoggerName).debug(std::string("Failed to report findings to Neo4j: ") + e.what());
  }
}

}  // namespace velmaris::scanner
