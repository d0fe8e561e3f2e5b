/*
 * Matches each file of a skill against the shared compiled rule set, in order, and stops once the
 * scan deadline has passed. It then hands the findings it added to apply_context. If the rule set
 * cannot be built, that Error is returned as the analyser's error.
 */
#include "lib/skillscan/context.h"
#include "lib/skillscan/deadline.h"
#include "lib/skillscan/rules.h"
#include "lib/skillscan/scanner.h"

namespace skillscan {
namespace {

class StaticAnalyzer final : public Analyzer {
 public:
  std::string_view name() const override { return "static"; }
  Result<std::monostate> analyze(const Skill& skill, std::vector<Finding>& findings) const override {
    auto rules = detail::rule_set();
    if (!rules.ok()) return rules.error();
    // Passed to apply_context to mark where this call's findings begin in the shared vector.
    const std::size_t first = findings.size();
    for (const SkillFile& file : skill.files) {
      if (detail::scan_time_is_up()) break;  // the scanner reports the skill as not scanned in time
      detail::match_file(*rules.value(), file, findings);
    }
    detail::apply_context(skill, findings, first);
    return std::monostate{};
  }
};

}  // namespace

std::unique_ptr<Analyzer> make_static_analyzer() { return std::make_unique<StaticAnalyzer>(); }

}  // namespace skillscan
