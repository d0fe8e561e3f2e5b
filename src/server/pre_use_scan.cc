/*
 * Builds the scan hand-off a sync calls with the folder, the synced skill names and the folder
 * lock it holds. The returned closure merges the optional overrides into the scan settings and
 * runs the pre-use batch. It then copies the batch metrics and each skill's verdict and severity
 * into a core::ScanOutcome. When any skill has findings, it attaches a report closure that owns
 * the batch results and later writes them to the graph through whatever driver and database the
 * sync hands it.
 */
#include "src/server/pre_use_scan.h"

#include <utility>

#include "lib/log/log.h"
#include "src/scanner/report.h"
#include "src/scanner/scan.h"

namespace velmaris::server {
namespace {

// One update query per result, built by scanner::findings_update with scan type "pre". The first
// failing query is logged at debug level and ends the loop, so the results after it are never
// sent.
void report_on(core::GraphDriver& graph, const std::string& database,
               const std::vector<scanner::SkillScanResult>& results) {
  // An empty database name is replaced by the fixed default name.
  const std::string db = database.empty() ? "neo4j" : database;
  for (const scanner::SkillScanResult& r : results) {
    scanner::FindingsUpdate u = scanner::findings_update(r, "pre");
    json::Value params = json::Value::object();
    params["name"] = std::move(u.name);
    params["status"] = std::move(u.status);
    params["scan_date"] = std::move(u.scan_date);
    params["findings"] = std::move(u.findings);
    params["scan_type"] = std::move(u.scan_type);
    const core::QueryResult ran = graph.run(db, scanner::kFindingsUpdate, params);
    if (!ran.ok()) {
      vlog::get(scanner::kLoggerName).debug("Failed to report findings to Neo4j: " + ran.error->text);
      return;
    }
  }
}

}  // namespace

core::ScanHandoff pre_use_scan(std::optional<bool> scan, std::optional<std::string> threshold) {
  // The overrides are captured by value, so the hand-off stays usable after pre_use_scan has
  // returned.
  return [scan, threshold](const std::filesystem::path& folder, const std::vector<std::string>& names,
                           const skills_folder::FolderLock& held) -> std::optional<core::ScanOutcome> {
    scanner::ScanConfig config = scanner::get_scan_config();
    if (scan) config.pre_enabled = *scan;
    if (threshold) config.threshold = scanner::threshold_severity(*threshold);
    // Checked after the overrides, so scan=true enables scanning even when the environment's
    // setting has it off, and scan=false disables it.
    if (!config.pre_enabled) return std::nullopt;
    // The held lock is passed on so the scanner applies blocked and warned verdicts under the
    // sync's lock.
    scanner::BatchOutcome batch = scanner::scan_synced_skills(folder, names, config, {}, &held);
    core::ScanOutcome out;
    out.scan_time_ms = batch.metrics.scan_time_ms;
    out.findings_count = batch.metrics.findings_count;
    out.blocked_count = batch.metrics.blocked_count;
    out.warned_count = batch.metrics.warned_count;
    bool any_findings = false;
    for (const scanner::SkillScanResult& r : batch.results) {
      std::optional<std::string> severity;
      // A result without a maximum severity gives an empty optional rather than a name.
      if (r.max_severity) severity = std::string(skillscan::severity_name(*r.max_severity));
      out.results.push_back({r.skill_name, r.verdict, std::move(severity)});
      any_findings = any_findings || !r.findings.empty();
    }
    // The results are moved into the report only after the loop above has finished reading them;
    // without findings no report is set.
    if (any_findings) {
      out.report = [results = std::move(batch.results)](core::GraphDriver& graph, const std::string& database) {
        report_on(graph, database, results);
      };
    }
    return out;
  };
}

}  // namespace velmaris::server
