// Test helpers for lib/skillscan: in-memory skills, temporary skill folders, finding lookups.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/skillscan/scanner.h"
#include "lib/testing/testing.h"

namespace skillscan::testing {

// Chooses a FileKind from the path's ending alone, tested in order and case-sensitively: "a.mjs"
// is javascript, "README.MD" and a path with no ending fall through to text.
inline FileKind kind_for(const std::string& path) {
  auto ends = [&](const char* s) { return path.ends_with(s); };
  if (ends(".md")) return FileKind::markdown;
  if (ends(".py")) return FileKind::python;
  if (ends(".sh")) return FileKind::shell;
  if (ends(".js") || ends(".mjs") || ends(".ts")) return FileKind::javascript;
  if (ends(".rb") || ends(".go") || ends(".pl") || ends(".ps1") || ends(".php")) return FileKind::code;
  return FileKind::text;
}

// Builds a Skill in memory under the folder "mem", one file per pair in the given order, each kind
// from kind_for and false as every file's fourth field.
inline Skill skill_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  Skill s;
  s.folder = "mem";
  for (const auto& [path, text] : files) s.files.push_back({path, kind_for(path), text, false});
  return s;
}

// Scans with the static analyzer only; a scan error becomes a non-fatal test failure showing its
// message, and an empty Outcome is returned so the test continues.
inline Outcome scan_static(const Skill& skill) {
  std::vector<std::unique_ptr<Analyzer>> analyzers;
  analyzers.push_back(make_static_analyzer());
  Scanner scanner(std::move(analyzers));
  auto r = scanner.scan(skill);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : Outcome{};
}

// The first finding with this rule id, or nullptr; later findings with the same id are never
// returned.
inline const Finding* find_rule(const Outcome& o, std::string_view id) {
  for (const auto& f : o.findings) {
    if (f.rule_id == id) return &f;
  }
  return nullptr;
}

// One indented "id severity path:line" line per finding, with "-" when it has no line number, as
// readable failure text.
inline std::string describe(const Outcome& o) {
  std::string s;
  for (const auto& f : o.findings) {
    s += "  " + f.rule_id + " " + std::string(severity_name(f.severity)) + " " + f.file_path + ":" +
         (f.line_number ? std::to_string(*f.line_number) : std::string("-")) + "\n";
  }
  return s.empty() ? "  (no findings)\n" : s;
}

// The shared temporary folder (lib/testing).
using TempDir = vtest::TempDir;

}  // namespace skillscan::testing
