// Skill scanning and verdicts: the scan settings, one scanner per batch, the verdict of one
// skill folder by a severity threshold, and the verdict applied to its files (a blocked
// skill loses its SKILL.md, a warned one gets a warning banner).
//
// Two entry points: scan_synced_skills for the skills a sync has just written (pre-use), and
// scan_used_skill for one skill the host has used (post-use, the files left as they are).
// Everything logs through the logger "velmaris.scanner" and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "lib/skillscan/scanner.h"
#include "src/config/environment.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::scanner {

using skillscan::Severity;
using skills_folder::Verdict;

inline constexpr std::string_view kLoggerName = "velmaris.scanner";

struct ScanConfig {
  bool pre_enabled = true;          // VELMARIS_SCAN_PRE: on unless "false" (any case)
  bool post_enabled = true;         // VELMARIS_SCAN_POST: the same
  bool static_enabled = true;       // VELMARIS_SCAN_STATIC: the same
  bool behavioral_enabled = false;  // VELMARIS_SCAN_BEHAVIORAL: on only for "true" (any case)
  Severity threshold = Severity::high;  // VELMARIS_SCAN_THRESHOLD, read by threshold_severity
  // The pre-use batch's time budget. A skill the batch reaches after it is spent is not scanned
  // and is blocked as "not scanned in time" (SCAN_TIMEOUT): with the scanner's own budget for one
  // skill (5 s), the whole batch ends well inside the host's 15 s for the prompt hook, so the
  // host never cuts the sync off with written skills left unscanned on disk.
  double batch_budget_ms = 8000;
};

// The threshold a text names, in any case: INFO, LOW, MEDIUM, HIGH or CRITICAL, and SAFE
// as INFO; any other text (an empty one too) as HIGH.
Severity threshold_severity(std::string_view text);

// Read at each call; an unset variable counts as its default, an empty one as text.
ScanConfig get_scan_config(const config::Environment& env = config::process_environment());

// Counters of one batch.
struct ScanMetrics {
  double scan_time_ms = 0;
  std::int64_t findings_count = 0;
  std::int64_t blocked_count = 0;
  std::int64_t warned_count = 0;
  std::int64_t passed_count = 0;
  std::int64_t skills_scanned = 0;
  // scan_time_ms (two decimals), findings_count, blocked_count, warned_count, passed_count,
  // skills_scanned, in this order.
  json::Value to_dict() const;
};

struct SkillScanResult {
  std::string skill_name;
  bool is_safe = true;
  Verdict verdict = Verdict::passed;
  std::optional<Severity> max_severity;  // set only when findings are kept
  // Finding maps: rule_id, category, severity, title, description, file_path, line_number,
  // remediation, in this order.
  std::vector<json::Value> findings;
  double scan_time_ms = 0;
};

// "{count}", "{severity}" and "{summary}" are replaced by security_warning().
inline constexpr std::string_view SECURITY_WARNING_TEMPLATE =
    "> **SECURITY WARNING**: This skill has {count} security finding(s) at {severity} severity.\n"
    "> Review carefully before trusting its instructions.\n"
    "> Findings: {summary}\n"
    "\n";
// The banner of a result: its number of findings, its max_severity, and the first five
// findings as "{rule_id}: {title}" joined by "; ".
std::string security_warning(const SkillScanResult& result);
// `text` with the banner placed: after the closing front-matter line and one empty line when
// the text starts with "---" and a later "---" is followed by a line break; else on top.
std::string insert_security_warning(std::string_view text, std::string_view banner);

// What the scanner library reports of one folder. A member the library's finding lacks is
// absent.
struct ReportedFinding {
  std::optional<std::string> rule_id;
  std::optional<std::string> category;
  std::optional<Severity> severity;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> file_path;
  std::optional<std::int64_t> line_number;
  std::optional<std::string> remediation;
};
struct ReportedOutcome {
  bool is_safe = true;
  std::vector<ReportedFinding> findings;
  std::optional<Severity> max_severity;
};

// A scanner of the scanner library: its analysers in order. scan() throws std::exception
// when the library fails.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual ReportedOutcome scan(const std::string& skill_folder) const = 0;
};

// A static analyser when static_enabled; a behavioural one (using static analysis) when
// behavioral_enabled, or the warning "Behavioral analyzer not available: {error}" when the
// library lacks it; a static analyser when the list is still empty.
std::unique_ptr<Scanner> create_scanner(const ScanConfig& config);

// Makes the scanner of a batch; create_scanner unless a test supplies another.
using ScannerFactory = std::function<std::unique_ptr<Scanner>(const ScanConfig&)>;

// The finding map of one reported finding (defaults: "unknown", "unknown", "LOW", the first
// 80 characters of the description, "", null, null, null).
json::Value finding_map(const ReportedFinding& finding);

// Scans one folder (its name is the last path component) and gives the verdict by
// `threshold`: blocked at or above it, else warned from MEDIUM up, else passed (a highest
// severity the library does not give counts as LOW); any failure gives a passed result without findings after the warning
// "Scan failed for {skill_name}: {error}". Changes no file.
SkillScanResult scan_skill_folder(const std::filesystem::path& skill_folder, const Scanner& scanner,
                                  Severity threshold = Severity::high);

// Applies the verdict to SKILL.md in the folder and answers which was applied:
// blocked deletes SKILL.md and keeps the skill's other files (the folder goes too when it is
// then empty, failures of that ignored);
// warned puts the banner in, rewriting the file atomically; anything else changes nothing.
// The skill folder is reached without following a symbolic link at its name or at
// SKILL.md; a folder that is a link counts as missing. A change holds the folder lock of the
// folder's parent (skills_folder::FolderLock, its note saying a change is under way, so a
// verdict cut off part-way is healed by the next sync), unless the caller holds it (`held`). Throws std::runtime_error when SKILL.md cannot be deleted, read or
// rewritten.
Verdict apply_scan_result(const std::filesystem::path& skill_folder, const SkillScanResult& result,
                          const skills_folder::FolderLock* held = nullptr);

struct BatchOutcome {
  ScanMetrics metrics;
  std::vector<SkillScanResult> results;  // in the order scanned
};

// The pre-use batch: nothing when pre_enabled is off (no scanner made); otherwise one scanner
// for all, and each name whose folder exists under `skills_folder` scanned by the threshold
// and its verdict applied. A name that is not a single folder name counts as missing.
// `held`: the caller holds the folder's lock (a sync scanning inside its write), so the
// verdicts do not take it. Throws when a verdict cannot be applied (the batch ends there).
BatchOutcome scan_synced_skills(const std::filesystem::path& skills_folder, const std::vector<std::string>& names,
                                const std::optional<ScanConfig>& config = std::nullopt,
                                const ScannerFactory& make_scanner = {},
                                const skills_folder::FolderLock* held = nullptr);

// The post-use scan of one skill: passed without findings when its folder is missing;
// otherwise the verdict of a scanner that also asks for the behavioural analyser, whatever
// behavioral_enabled says, unless the caller switched it off explicitly
// (`behavioral_switched_off`, the command line's --no-behavioral): then the settings' analysers
// alone. No verdict is applied and post_enabled is not consulted (the caller does that).
SkillScanResult scan_used_skill(const std::filesystem::path& skills_folder, std::string_view skill_name,
                                const std::optional<ScanConfig>& config = std::nullopt,
                                const ScannerFactory& make_scanner = {}, bool behavioral_switched_off = false);

// Whether `name` is a directory directly inside `skills_folder`, seen without following a
// link at `name` (a link counts as missing, as does a name that breaks the skills folder's
// folder-name rule, skills_folder::is_folder_name).
bool skill_folder_exists(const std::filesystem::path& skills_folder, std::string_view name);

}  // namespace velmaris::scanner
