/*
 * Runs a skill's analysers in order and folds their findings into one outcome. scan(folder) loads
 * the skill under a deadline and hands it to scan(skill). That overload starts from the loader's
 * findings and checks the time before each analyser. When the time is up it adds a CRITICAL
 * SCAN_TIMEOUT finding, then derives the highest severity and the safe flag from all findings. The
 * deadline is a thread-local time point, so each thread keeps its own.
 */
#include "lib/skillscan/scanner.h"

#include <algorithm>
#include <string>

#include "lib/skillscan/deadline.h"

namespace skillscan {

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::info: return "INFO";
    case Severity::low: return "LOW";
    case Severity::medium: return "MEDIUM";
    case Severity::high: return "HIGH";
    case Severity::critical: return "CRITICAL";
  }
  // Reached only for a value outside the five enumerators; it falls back to INFO.
  return "INFO";
}

Analyzer::~Analyzer() = default;

namespace detail {

ScanClock::time_point& scan_deadline() {
  // Starts at the latest representable time, one slot per thread.
  thread_local ScanClock::time_point deadline = ScanClock::time_point::max();
  return deadline;
}

}  // namespace detail

namespace {

Finding timeout_finding(std::chrono::milliseconds budget) {
  Finding f;
  f.rule_id = "SCAN_TIMEOUT";
  f.category = "scan_incomplete";
  f.severity = Severity::critical;
  f.title = "Skill not scanned in time";
  f.description = "Scanning the skill took longer than its budget of " + std::to_string(budget.count()) +
                  " ms and was stopped; what the scan had not reached was not checked.";
  f.remediation = "Review the skill by hand; text crafted to slow the scanner down is itself a warning sign.";
  return f;
}

}  // namespace

Scanner::Scanner(std::vector<std::unique_ptr<Analyzer>> analyzers, Limits limits)
    : analyzers_(std::move(analyzers)), limits_(limits) {}

Result<Outcome> Scanner::scan(const std::string& skill_folder) const {
  const detail::ScanDeadline deadline(detail::ScanClock::now() + limits_.skill_time_budget);
  auto skill = load_skill(skill_folder, limits_);
  if (!skill.ok()) return skill.error();
  return scan(skill.value());
}

Result<Outcome> Scanner::scan(const Skill& skill) const {
  // Nested in the folder's deadline when called from scan(folder): the earlier one holds.
  const detail::ScanDeadline deadline(detail::ScanClock::now() + limits_.skill_time_budget);
  Outcome outcome;
  outcome.findings = skill.load_findings;
  bool timed_out = false;
  for (const auto& analyzer : analyzers_) {
    // The time is checked between analysers, not inside one; an analyser that overruns is caught
    // by the check after the loop.
    if ((timed_out = detail::scan_time_is_up())) break;
    auto ran = analyzer->analyze(skill, outcome.findings);
    // The whole outcome is dropped with the error, including findings of analysers that already
    // ran.
    if (!ran.ok()) return Error{std::string(analyzer->name()) + ": " + ran.error().message};
  }
  if (timed_out || detail::scan_time_is_up()) outcome.findings.push_back(timeout_finding(limits_.skill_time_budget));
  for (const Finding& f : outcome.findings) {
    if (!outcome.max_severity || f.severity > *outcome.max_severity) outcome.max_severity = f.severity;
  }
  // For example, LOW and INFO findings give LOW, which is safe; one MEDIUM finding makes the skill
  // unsafe; no findings leaves max_severity absent, which is safe.
  outcome.is_safe = !outcome.max_severity || *outcome.max_severity < Severity::medium;
  return outcome;
}

}  // namespace skillscan
