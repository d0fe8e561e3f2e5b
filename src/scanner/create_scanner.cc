// create_scanner on the skill scanner library (lib/skillscan).
#include <stdexcept>

#include "lib/log/log.h"
#include "src/scanner/library.h"

namespace velmaris::scanner {
namespace {

// Builds the Scanner behind the Scanner seam from a ScanConfig: create_scanner picks the library's
// analysers, library_scanner wraps them in LibraryScanner, and each scan converts the library's
// outcome into a ReportedOutcome. unless_empty and reported do the per-finding conversion, turning
// the library's empty strings into absent optional fields. A failed library scan surfaces as
// std::runtime_error carrying the library's message.
std::optional<std::string> unless_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

ReportedFinding reported(const skillscan::Finding& f) {
  ReportedFinding r;
  r.rule_id = unless_empty(f.rule_id);
  r.category = unless_empty(f.category);
  r.severity = f.severity;
  r.title = unless_empty(f.title);
  r.description = f.description;
  r.file_path = unless_empty(f.file_path);
  // line_number stays unset when the library gives none, instead of defaulting to zero.
  if (f.line_number) r.line_number = *f.line_number;
  r.remediation = f.remediation;
  return r;
}

class LibraryScanner final : public Scanner {
 public:
  explicit LibraryScanner(std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers)
      : scanner_(std::move(analyzers)) {}

  ReportedOutcome scan(const std::string& skill_folder) const override {
    skillscan::Result<skillscan::Outcome> scanned = scanner_.scan(skill_folder);
    if (!scanned.ok()) throw std::runtime_error(scanned.error().message);
    const skillscan::Outcome& outcome = scanned.value();
    ReportedOutcome out;
    out.is_safe = outcome.is_safe;
    // Findings keep the library's order, which later decides the stored ones.
    out.findings.reserve(outcome.findings.size());
    for (const skillscan::Finding& f : outcome.findings) out.findings.push_back(reported(f));
    out.max_severity = outcome.max_severity;
    return out;
  }

 private:
  skillscan::Scanner scanner_;
};

}  // namespace

std::unique_ptr<Scanner> library_scanner(std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers) {
  return std::make_unique<LibraryScanner>(std::move(analyzers));
}

std::unique_ptr<Scanner> create_scanner(const ScanConfig& config) {
  std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers;
  if (config.static_enabled) analyzers.push_back(skillscan::make_static_analyzer());
  if (config.behavioral_enabled) {
    skillscan::Result<std::unique_ptr<skillscan::Analyzer>> behavioral = skillscan::make_behavioral_analyzer(true);
    if (behavioral.ok()) {
      analyzers.push_back(std::move(behavioral).value());
    } else {
      // A missing behavioural analyser is only logged; the scan goes on with whatever else was
      // chosen.
      vlog::get(kLoggerName).warning("Behavioral analyzer not available: " + behavioral.error().message);
    }
  }
  // Fallback so the scanner always has at least one analyser: with static disabled and behavioural
  // disabled or unavailable, static runs alone.
  if (analyzers.empty()) analyzers.push_back(skillscan::make_static_analyzer());
  return library_scanner(std::move(analyzers));
}

}  // namespace velmaris::scanner
