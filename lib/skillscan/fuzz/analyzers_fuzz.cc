// Both analysers on one arbitrary file, as SKILL.md, a Python, a shell and a JavaScript file:
// any input gives findings or nothing, never a crash, a hang or a leak.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/skillscan/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const skillscan::Scanner* scanner = [] {
    std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers;
    analyzers.push_back(skillscan::make_static_analyzer());
    auto behavioral = skillscan::make_behavioral_analyzer(true);
    if (behavioral.ok()) analyzers.push_back(std::move(behavioral).value());
    return new skillscan::Scanner(std::move(analyzers));
  }();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  skillscan::Skill skill;
  skill.folder = "fuzz";
  skill.files = {{"SKILL.md", skillscan::FileKind::markdown, bytes, false},
                 {"a.py", skillscan::FileKind::python, bytes, false},
                 {"a.sh", skillscan::FileKind::shell, bytes, false},
                 {"a.js", skillscan::FileKind::javascript, bytes, false}};
  auto r = scanner->scan(skill);
  if (!r.ok()) std::abort();
  for (const auto& f : r.value().findings) {
    if (f.rule_id.empty() || (f.line_number && *f.line_number < 1)) std::abort();
  }
  return 0;
}
