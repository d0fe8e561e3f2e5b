#include "lib/skillscan/scanner.h"

#include <algorithm>

namespace skillscan {

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::info: return "INFO";
    case Severity::low: return "LOW";
    case Severity::medium: return "MEDIUM";
    case Severity::high: return "HIGH";
    case Severity::critical: return "CRITICAL";
  }
  return "INFO";
}

Analyzer::~Analyzer() = default;

Scanner::Scanner(std::vector<std::unique_ptr<Analyzer>> analyzers, Limits limits)
    : analyzers_(std::move(analyzers)), limits_(limits) {}

Result<Outcome> Scanner::scan(const std::string& skill_folder) const {
  auto skill = load_skill(skill_folder, limits_);
  if (!skill.ok()) return skill.error();
  return scan(skill.value());
}

Result<Outcome> Scanner::scan(const Skill& skill) const {
  Outcome outcome;
  outcome.findings = skill.load_findings;
  for (const auto& analyzer : analyzers_) {
    auto ran = analyzer->analyze(skill, outcome.findings);
    if (!ran.ok()) return Error{std::string(analyzer->name()) + ": " + ran.error().message};
  }
  for (const Finding& f : outcome.findings) {
    if (!outcome.max_severity || f.severity > *outcome.max_severity) outcome.max_severity = f.severity;
  }
  outcome.is_safe = !outcome.max_severity || *outcome.max_severity < Severity::medium;
  return outcome;
}

}  // namespace skillscan
