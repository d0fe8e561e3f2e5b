#include "src/server/pre_use_scan.h"

#include <utility>

#include "src/scanner/report.h"
#include "src/scanner/scan.h"

namespace velmaris::server {

core::ScanHandoff pre_use_scan(std::chrono::steady_clock::duration report_budget) {
  return [report_budget](const std::filesystem::path& folder, const std::vector<std::string>& names,
                         std::optional<bool> scan, std::optional<std::string> threshold,
                         const config::Neo4jSettings& settings) -> std::optional<core::ScanOutcome> {
    scanner::ScanConfig config = scanner::get_scan_config();
    if (scan) config.pre_enabled = *scan;
    if (threshold) config.threshold = scanner::threshold_severity(*threshold);
    if (!config.pre_enabled) return std::nullopt;
    scanner::BatchOutcome batch = scanner::scan_synced_skills(folder, names, config);
    core::ScanOutcome out;
    out.scan_time_ms = batch.metrics.scan_time_ms;
    out.findings_count = batch.metrics.findings_count;
    out.blocked_count = batch.metrics.blocked_count;
    out.warned_count = batch.metrics.warned_count;
    bool any_findings = false;
    for (const scanner::SkillScanResult& r : batch.results) {
      std::optional<std::string> severity;
      if (r.max_severity) severity = std::string(skillscan::severity_name(*r.max_severity));
      out.results.push_back({r.skill_name, r.verdict, std::move(severity)});
      any_findings = any_findings || !r.findings.empty();
    }
    if (any_findings) {
      out.report = [results = std::move(batch.results), settings, report_budget] {
        scanner::report_findings_to_neo4j(results, settings, "pre",
                                          {.deadline = std::chrono::steady_clock::now() + report_budget});
      };
    }
    return out;
  };
}

}  // namespace velmaris::server
