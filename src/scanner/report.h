// Findings reporting to the graph: the verdict and findings of each scanned skill stored on
// every Skill node of its name, for administrators to query. Best effort: never fails the
// caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/neo4j_settings.h"
#include "src/scanner/scan.h"

namespace velmaris::scanner {

// The stored findings text: the first 10 finding maps as one line of JSON (", " and ": ",
// non-ASCII as \uXXXX, null for absent values).
std::string findings_json(const SkillScanResult& result);

// The update that stores one result on every Skill node of its name (nothing is created), and
// its parameters: the result's skill_name, status ("safe" for a passed result without findings,
// else its verdict), scan date (local ISO time now), findings (findings_json, "[]" when safe)
// and scan type.
inline constexpr std::string_view kFindingsUpdate =
    "MATCH (s:Skill) WHERE s.name = $name "
    "SET s.security_status = $status, s.security_scan_date = $scan_date, "
    "s.security_findings = $findings, s.security_scan_type = $scan_type";
struct FindingsUpdate {
  std::string name, status, scan_date, findings, scan_type;
};
FindingsUpdate findings_update(const SkillScanResult& result, std::string_view scan_type);

struct ReportOptions {
  // When set, all the driver's work ends by then (for callers that run inside a host's hook
  // budget); otherwise the driver's default connection settings alone bound it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One driver and one session on settings.database; per result, in order, one auto-commit
// kFindingsUpdate with findings_update's parameters. Any failure ends the reporting with the debug
// record "Failed to report findings to Neo4j: {error}" on velmaris.scanner; updates made
// before it stay. An empty list writes nothing and connects nowhere.
void report_findings_to_neo4j(const std::vector<SkillScanResult>& results, const config::Neo4jSettings& settings,
                              std::string_view scan_type = "pre", const ReportOptions& options = {});

}  // namespace velmaris::scanner
