// The skill scanner: an ordered list of analysers over one skill folder (its SKILL.md and every
// script and resource in it), returning findings and the highest severity. Nothing here throws
// (short of running out of memory): failures are values. Rules are compiled once per process, on
// first use, and shared read-only, so one Scanner may be used from several threads at once.
//
// Both analysers' findings meet the skill's own context (context.h, one place for both): a
// credential sent to the service it is named for, an installer from the skill's own vendor in
// setup documentation, an attack quoted in a document about recognising it and a template's
// scaffolding comment are lowered. Agent settings and hooks are known here only as text to
// recognise; this library reads nothing of the host's.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result/result.h"

namespace skillscan {

enum class Severity { info, low, medium, high, critical };

// "INFO", "LOW", "MEDIUM", "HIGH", "CRITICAL".
std::string_view severity_name(Severity);

struct Finding {
  std::string rule_id;
  std::string category;
  Severity severity = Severity::info;
  std::string title;
  std::string description;
  std::string file_path;  // relative to the skill folder, '/'-separated; empty when none
  std::optional<int> line_number;  // 1-based
  std::optional<std::string> remediation;
};

// is_safe is true when no finding is at MEDIUM or above; max_severity is the highest finding's
// severity, absent when there are no findings.
struct Outcome {
  bool is_safe = true;
  std::vector<Finding> findings;
  std::optional<Severity> max_severity;
};

struct Error {
  std::string message;
};

template <class T>
using Result = result::Result<T, Error>;

// What a file of the skill is, judged by its name and, for files without a known extension,
// its first line (a shebang).
// `code`: source in a language the behavioural analyser does not parse (Ruby, Go, Perl,
// PowerShell, PHP, Lua, ...); the signature rules for scripts still read it.
enum class FileKind { markdown, python, shell, javascript, text, binary, code };

// One file of the skill as loaded: raw bytes (cut at Limits::max_file_bytes, see truncated).
struct SkillFile {
  std::string path;  // relative to the skill folder, '/'-separated
  FileKind kind = FileKind::text;
  std::string bytes;
  bool truncated = false;
};

// Bounds on what one scan reads and how long it takes. Files past max_files, beyond max_depth,
// or past max_total_bytes are not read, and the scan reports that with a MEDIUM finding
// (SCAN_INCOMPLETE: a skill not fully scanned is not called safe); a file larger than
// max_file_bytes (or the last one read when max_total_bytes runs out) is read up to that size
// and reported: as SCAN_INCOMPLETE (MEDIUM) when it is code or the skill's SKILL.md
// (`runs_whole`), whose unread end could hold the attack, else with the LOW finding
// FILE_PARTLY_SCANNED.
//
// skill_time_budget bounds one skill's scan on the wall clock, reading its files included. Past
// it the scan stops (between files, and inside a pattern search or a parse at its next step)
// and the outcome carries the CRITICAL finding SCAN_TIMEOUT, "Skill not scanned in time", so a
// skill that could not be checked is never passed or merely warned, whatever the threshold.
// The default is 5000 ms, not less: a 25-skill sync's scan takes a few milliseconds in all, but
// the largest real skills take up to about 350 ms with the signature rules alone and 1.5 s with
// the behavioural analysis too (a skill of many large scripts, on a busy two-core machine), and
// a skill that is merely big must not be blocked as unscannable. It lies above the bounds of
// one file (signature searches 200 ms and 500 ms per MiB, behavioural analysis 250 ms and 4 s
// per MiB), so a file crafted against one pattern or the parser ends as SCAN_INCOMPLETE, and
// only a skill crafted against many files, or a machine far too busy, runs into the budget.
struct Limits {
  std::size_t max_files = 500;
  std::size_t max_depth = 8;
  std::size_t max_file_bytes = 1 << 20;
  std::size_t max_total_bytes = 8 << 20;
  std::chrono::milliseconds skill_time_budget{5000};
};

// The loaded skill an analyser reads.
struct Skill {
  std::string folder;
  std::vector<SkillFile> files;
  std::vector<Finding> load_findings;  // about what the loader skipped (links, limits)
};

class Analyzer {
 public:
  virtual ~Analyzer();
  virtual std::string_view name() const = 0;
  // Scans the loaded files and appends findings. An Error means this analyser could not run
  // (its rules failed to compile); findings already appended stay.
  virtual Result<std::monostate> analyze(const Skill& skill, std::vector<Finding>& findings) const = 0;
};

// Signature rules (the embedded YAML rule table and YARA rules) over normalised text (normalize.h).
// Both are embedded at build in the forms the build-time tool compile_embedded_rules writes (the
// table checked and turned into JSON, the YARA rules compiled), so a process parses no YAML and
// compiles no YARA; it reads them once, on first use. An index of the rules' keywords picks the
// rules worth running on a file. Every search runs under PCRE2's limits and a per-file deadline;
// a search they stop, or a YARA scan that does not finish, is reported as SCAN_INCOMPLETE, never
// as no match. A match in decoded text is raised a step; one in text that reads as a warning
// against it is lowered to INFO, for the rules that allow it; signals found together form the
// findings of combinations.
std::unique_ptr<Analyzer> make_static_analyzer();

// Dataflow from sources to sinks in Python, shell and JavaScript (scripts, and code fences in
// SKILL.md and other markdown). use_static_analysis: follow the dataflow through the parsed code
// (the only analysis this build has; nothing is ever run); false: parse only, reporting scripts
// that are not valid syntax. Values are followed within each function and through calls to the
// file's own functions (helpers of helpers), import aliases resolved, and evidence is joined
// across the scripts that act together (one imports the other, or SKILL.md names both): a
// secret store read and a network send, a file downloaded and then run. At most 256 code fences
// of one document are analysed; a document with more, or a parse stopped by its time bound, is
// reported as SCAN_INCOMPLETE. Fails with Error{"behavioral analyzer unavailable: ..."} when this
// build has no tree-sitter: it is pinned in tree-sitter.lock, fetched by fetch-tree-sitter and
// built in, and VELMARIS_BEHAVIORAL=OFF builds without it.
Result<std::unique_ptr<Analyzer>> make_behavioral_analyzer(bool use_static_analysis);

// Reads one skill folder within limits. Symbolic links are never followed (a link is reported,
// not read). Fails only when the folder itself cannot be opened or is not a directory.
Result<Skill> load_skill(const std::string& skill_folder, const Limits& limits = {});

// Whether a file is taken in whole by whoever uses it (code that runs, the skill's SKILL.md), so
// that a part of it left unread leaves the scan incomplete.
bool runs_whole(FileKind kind, std::string_view path);

class Scanner {
 public:
  // The analysers run in this order; findings keep that order.
  explicit Scanner(std::vector<std::unique_ptr<Analyzer>> analyzers, Limits limits = {});
  // Fails when the folder cannot be read or an analyser could not run.
  Result<Outcome> scan(const std::string& skill_folder) const;
  // Scans a skill already in memory (the same analysers, the same outcome rules).
  Result<Outcome> scan(const Skill& skill) const;

 private:
  std::vector<std::unique_ptr<Analyzer>> analyzers_;
  Limits limits_;
};

}  // namespace skillscan
