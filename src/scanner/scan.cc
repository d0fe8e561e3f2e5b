/*
 * Turns a scanner's report on one skill folder into a verdict and carries that verdict out on
 * disk. scan_skill_folder asks a Scanner for the folder's outcome, maps each reported finding
 * through finding_map and ranks the highest severity against the threshold. apply_scan_result then
 * deletes SKILL.md for a blocked verdict or writes the security banner into it for a warned one,
 * under the parent folder's lock unless the caller already holds it. scan_synced_skills runs the
 * two in turn for each named folder, with one scanner and one time budget, and tallies the
 * verdicts into ScanMetrics; scan_used_skill only scans. Settings come from environment variables
 * through get_scan_config.
 */
#include "src/scanner/scan.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::scanner {
namespace {

namespace stdfs = std::filesystem;
using skills_folder::is_folder_name;
using skills_folder::kSkillFile;
using Clock = std::chrono::steady_clock;

const vlog::Logger& logger() { return vlog::get(kLoggerName); }

// Wall time since `since` on the steady clock, in fractional milliseconds; the steady clock never
// goes backwards, so a start taken from it gives a value of zero or more.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// A scan that kept nothing: safe, passed, no severity, no findings.
// A skill the batch had no time left for: blocked, with the finding that says so.
SkillScanResult not_scanned_in_time(std::string name) {
  // Critical severity and the blocked verdict are set directly rather than ranked against a
  // threshold, so the skill is blocked whatever threshold the batch uses. The finding goes through
  // finding_map so it carries the same eight keys as a scanned finding.
  ReportedFinding f;
  f.rule_id = "SCAN_TIMEOUT";
  f.category = "scan_incomplete";
  f.severity = Severity::critical;
  f.title = "Skill not scanned in time";
  f.description = "The scan of this sync's skills used up its time budget before reaching this skill, so it was not written.";
  f.remediation = "Sync again, or scan the skill on its own.";
  SkillScanResult r;
  r.skill_name = std::move(name);
  r.is_safe = false;
  r.verdict = Verdict::blocked;
  r.max_severity = Severity::critical;
  r.findings.push_back(finding_map(f));
  return r;
}

// No findings and no max_severity. This result serves a folder that passed, a scan that threw and
// a missing folder alike, and the result itself does not tell these cases apart.
SkillScanResult passed_clean(std::string name, double ms) {
  SkillScanResult r;
  r.skill_name = std::move(name);
  r.is_safe = true;
  r.verdict = Verdict::passed;
  r.scan_time_ms = ms;
  return r;
}

// The last component of a path, trailing separators ignored.
std::string folder_name(const stdfs::path& folder) {
  // Trailing slashes are stripped first because std::filesystem gives an empty filename for a path
  // ending in a separator: "/skills/alpha/" becomes "/skills/alpha", whose filename is "alpha".
  // The size check leaves a lone "/" as it is.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return stdfs::path(text).filename().string();
}

// SKILL.md's size bound when a warned skill is rewritten: far above any skill the store writes.
constexpr std::size_t kMaxSkillFileBytes = 64u << 20;

// Turns a filesystem error into the std::runtime_error that apply_scan_result throws, carrying the
// error's message.
[[noreturn]] void fail(const fsutil::Error& e) { throw std::runtime_error(e.message); }

}  // namespace

// Upper-cases the text once, then compares it with each severity's library name. SAFE is checked
// first because it is not one of those names. Example: "Medium" becomes "MEDIUM" and returns
// medium, while "Severity.LOW" matches no name and falls through to high.
Severity threshold_severity(std::string_view text) {
  const std::string upper = ::text::ascii_upper(text);
  if (upper == "SAFE") return Severity::info;
  for (Severity s : {Severity::info, Severity::low, Severity::medium, Severity::high, Severity::critical}) {
    if (skillscan::severity_name(s) == upper) return s;
  }
  return Severity::high;
}

ScanConfig get_scan_config(const config::Environment& env) {
  // A switch is off only when it is set to some case of "false"; unset, empty, or any other text
  // such as "no" leaves it on.
  auto on_unless_false = [&env](std::string_view name) {
    const std::optional<std::string> v = env.get(name);
    return !v || ::text::ascii_lower(*v) != "false";
  };
  ScanConfig c;
  c.pre_enabled = on_unless_false("VELMARIS_SCAN_PRE");
  c.post_enabled = on_unless_false("VELMARIS_SCAN_POST");
  c.static_enabled = on_unless_false("VELMARIS_SCAN_STATIC");
  const std::optional<std::string> behavioral = env.get("VELMARIS_SCAN_BEHAVIORAL");
  // Behavioral works the other way round: only some case of "true" turns it on, so "1" leaves it
  // off.
  c.behavioral_enabled = behavioral && ::text::ascii_lower(*behavioral) == "true";
  const std::optional<std::string> threshold = env.get("VELMARIS_SCAN_THRESHOLD");
  // An unset threshold is read as "HIGH". A set but empty one reaches threshold_severity as "" and
  // also ends as high.
  c.threshold = threshold_severity(threshold ? *threshold : "HIGH");
  return c;
}

json::Value ScanMetrics::to_dict() const {
  json::Value d = json::Value::object();
  // Only the time is rounded, to two decimals; the counters are written as integers, and the keys
  // are set in the order the dict lists them.
  d["scan_time_ms"] = json::py_round(scan_time_ms, 2);
  d["findings_count"] = findings_count;
  d["blocked_count"] = blocked_count;
  d["warned_count"] = warned_count;
  d["passed_count"] = passed_count;
  d["skills_scanned"] = skills_scanned;
  return d;
}

std::string security_warning(const SkillScanResult& result) {
  std::string summary;
  // At most five findings go into the summary, although {count} below reports all of them. Each
  // entry reads rule_id and title from the finding map, and a key the map lacks is passed to
  // py_str as null.
  for (std::size_t i = 0; i < result.findings.size() && i < 5; ++i) {
    if (i > 0) summary += "; ";
    const json::Value& f = result.findings[i];
    summary += json::py_str(f.value("rule_id", json::Value(nullptr))) + ": " +
               json::py_str(f.value("title", json::Value(nullptr)));
  }
  // Each placeholder is replaced at its first occurrence only, and a placeholder the template
  // lacks is skipped. The summary goes in last, so a "{count}" or "{severity}" inside a finding's
  // title is never itself substituted.
  std::string text(SECURITY_WARNING_TEMPLATE);
  auto put = [&text](std::string_view key, const std::string& value) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
  };
  put("{count}", std::to_string(result.findings.size()));
  put("{severity}", result.max_severity ? std::string(skillscan::severity_name(*result.max_severity)) : "None");
  put("{summary}", summary);
  return text;
}

std::string insert_security_warning(std::string_view text, std::string_view banner) {
  // Front matter needs the text to start with "---"; the search for the closing marker starts at
  // offset 3 so the opening marker is not taken as the close. Example: in "---\nname:
  // a\n---\n\nBody\n" the close is at 12 and its line break at 15, so the text up to that break is
  // kept, then an empty line, the banner, and "\nBody\n".
  if (text.substr(0, 3) == "---") {
    const std::size_t closing = text.find("---", 3);
    if (closing != std::string_view::npos) {
      const std::size_t line_end = text.find('\n', closing);
      if (line_end != std::string_view::npos) {
        std::string out(text.substr(0, line_end + 1));
        out += '\n';
        out += banner;
        out += text.substr(line_end + 1);
        return out;
      }
    }
  }
  // Anything without usable front matter (none at all, never closed, or closed with no line break
  // after it) gets the banner on top; an empty text gives the banner alone.
  std::string out(banner);
  out += text;
  return out;
}

json::Value finding_map(const ReportedFinding& f) {
  json::Value m = json::Value::object();
  // Each absent member takes a fixed default, so every map has all eight keys in the same order; a
  // missing severity is written as LOW.
  m["rule_id"] = f.rule_id ? *f.rule_id : "unknown";
  m["category"] = f.category ? *f.category : "unknown";
  m["severity"] = std::string(skillscan::severity_name(f.severity.value_or(Severity::low)));
  const std::string description = f.description ? *f.description : "";
  // Without a title, the title is the first 80 characters of the description, cut on UTF-8 code
  // points rather than bytes so a multi-byte character is not split. An absent description gives
  // an empty title.
  m["title"] = f.title ? *f.title : std::string(::text::utf8_prefix(description, 80));
  m["description"] = description;
  // An empty file path is stored as null, unlike an empty remediation, which stays an empty
  // string; a line number of 0 is kept as 0.
  m["file_path"] = f.file_path && !f.file_path->empty() ? json::Value(*f.file_path) : json::Value(nullptr);
  m["line_number"] = f.line_number ? json::Value(*f.line_number) : json::Value(nullptr);
  m["remediation"] = f.remediation ? json::Value(*f.remediation) : json::Value(nullptr);
  return m;
}

SkillScanResult scan_skill_folder(const stdfs::path& skill_folder, const Scanner& scanner, Severity threshold) {
  // The name is taken before scanning so the failure log and the clean result carry it even when
  // the scan throws.
  const std::string name = folder_name(skill_folder);
  const Clock::time_point start = Clock::now();
  try {
    const ReportedOutcome outcome = scanner.scan(skill_folder.string());
    const double ms = elapsed_ms(start);
    // Either the safe flag or an empty finding list is enough to pass clean. A report flagged safe
    // loses its findings, and a report flagged unsafe but with no findings passes with no
    // severity.
    if (outcome.is_safe || outcome.findings.empty()) return passed_clean(name, ms);

    // An unsafe report with no highest severity ranks as LOW, so it passes at the default HIGH
    // threshold but is blocked at a LOW one.
    const Severity severity = outcome.max_severity.value_or(Severity::low);
    SkillScanResult r;
    r.skill_name = name;
    r.is_safe = false;
    r.max_severity = severity;
    r.scan_time_ms = ms;
    r.findings.reserve(outcome.findings.size());
    for (const ReportedFinding& f : outcome.findings) r.findings.push_back(finding_map(f));

    // Ranked by Severity's order from info to critical. With threshold high, HIGH or CRITICAL
    // blocks, MEDIUM warns, and LOW or INFO passes while keeping the findings and is_safe false.
    // With threshold medium or lower, every severity from MEDIUM up blocks, so nothing is ever
    // warned; with threshold info, everything blocks.
    if (severity >= threshold) {
      r.verdict = Verdict::blocked;
    } else if (severity >= Severity::medium) {
      r.verdict = Verdict::warned;
    } else {
      r.verdict = Verdict::passed;
    }
    return r;
  } catch (const std::exception& e) {
    const double ms = elapsed_ms(start);
    logger().warning("Scan failed for " + name + ": " + e.what());
    return passed_clean(name, ms);
  }
}

namespace {

// Stats `name` inside a directory that is already open, so a batch opens the skills folder only
// once. The kind is directory only for a real directory, not a link to one. An empty optional,
// meaning the folder could not be opened, gives false.
bool holds_skill_folder(const std::optional<fsutil::Dir>& dir, std::string_view name) {
  return is_folder_name(name) && dir && dir->stat(name).kind == fsutil::EntryKind::directory;
}

}  // namespace

// The name is checked before anything is opened, so a bad name such as ".." or "" costs no
// filesystem call.
bool skill_folder_exists(const stdfs::path& skills_folder, std::string_view name) {
  return is_folder_name(name) && holds_skill_folder(fsutil::Dir::open(skills_folder), name);
}

Verdict apply_scan_result(const stdfs::path& skill_folder, const SkillScanResult& result,
                          const skills_folder::FolderLock* held) {
  // Passed needs no file access and no lock, so it returns before anything is opened.
  if (result.verdict == Verdict::passed) return Verdict::passed;
  const std::string name = folder_name(skill_folder);
  // A bare folder name has an empty parent path, which cannot be opened; "." names the working
  // directory instead.
  stdfs::path parent_path = skill_folder.parent_path();
  if (parent_path.empty()) parent_path = ".";

  // The skill folder, reached without following a link at its name; none counts as missing.
  fsutil::Error error;
  std::optional<fsutil::Dir> parent;
  std::optional<fsutil::Dir> folder;
  // An invalid name leaves both handles empty and falls through as a missing folder: blocked still
  // logs and answers blocked, while warned answers passed.
  if (is_folder_name(name)) {
    parent = fsutil::Dir::open(parent_path, &error);
    if (parent) folder = parent->open_dir(name, &error);
  }

  if (result.verdict == Verdict::blocked) {
    if (folder) {
      std::optional<skills_folder::FolderLock> lock;
      // The lock is taken on the parent handle only when the caller holds none. done() is reached
      // only after every step succeeded; a throw from fail() leaves the function before it.
      if (held == nullptr) lock.emplace(*parent);
      // An absent SKILL.md is not removed, so blocking a folder that has already lost it still
      // succeeds and goes on to the empty-folder check.
      if (folder->stat(kSkillFile).kind != fsutil::EntryKind::missing) {
        if (fsutil::Status s = folder->remove_file(kSkillFile); !s) fail(s.error());
      }
      std::vector<std::string> left;
      // The folder is removed only when listing succeeds and shows nothing left, so a skill's
      // other files keep it. The result of remove_dir is discarded.
      if (folder->list(left).ok() && left.empty()) (void)parent->remove_dir(name);
      if (lock) lock->done();
    }
    logger().warning("BLOCKED skill '" + result.skill_name + "': " +
                     (result.max_severity ? std::string(skillscan::severity_name(*result.max_severity)) : "None") +
                     " severity findings");
    return Verdict::blocked;
  }

  // A warned verdict on a missing folder or a missing SKILL.md changes nothing and answers passed,
  // so the caller learns which verdict actually landed.
  if (!folder || folder->stat(kSkillFile).kind == fsutil::EntryKind::missing) return Verdict::passed;
  std::optional<skills_folder::FolderLock> lock;
  if (held == nullptr) lock.emplace(*parent);
  std::string text;
  // The read is capped at kMaxSkillFileBytes. A failed read throws, and so does a SKILL.md that is
  // a symbolic link, since the file is reached without following links.
  if (fsutil::Status s = folder->read_file(kSkillFile, text, kMaxSkillFileBytes); !s) fail(s.error());
  const std::string rewritten = insert_security_warning(text, security_warning(result));
  // The rewritten text replaces the file in one atomic write, so a reader sees either the old file
  // or the version with the banner.
  if (fsutil::Status s = folder->write_file_atomic(kSkillFile, rewritten); !s) fail(s.error());
  if (lock) lock->done();
  logger().info("WARNED skill '" + result.skill_name + "': " + std::to_string(result.findings.size()) +
                " findings injected");
  return Verdict::warned;
}

BatchOutcome scan_synced_skills(const stdfs::path& skills_folder, const std::vector<std::string>& names,
                                const std::optional<ScanConfig>& given, const ScannerFactory& make_scanner,
                                const skills_folder::FolderLock* held) {
  // Settings the caller gives win; otherwise the environment is read now, on each call.
  const ScanConfig config = given ? *given : get_scan_config();
  BatchOutcome out;
  // Switched off: no results, all metrics zero, and no scanner made.
  if (!config.pre_enabled) return out;

  const Clock::time_point start = Clock::now();
  // One scanner serves every skill in the batch; a factory, when given, replaces create_scanner.
  const std::unique_ptr<Scanner> scanner = make_scanner ? make_scanner(config) : create_scanner(config);
  // The skills folder is opened once for the batch, each name then looked up in it.
  const std::optional<fsutil::Dir> folder_dir = fsutil::Dir::open(skills_folder);
  for (const std::string& name : names) {
    // Names that are not real directories here are skipped without a result and are not counted:
    // missing names, links, "..", and "".
    if (!holds_skill_folder(folder_dir, name)) continue;
    const stdfs::path folder = skills_folder / name;
    // The budget is checked before each skill, against time since the batch began, scanner
    // creation included. Example: with the default 8000 ms, a skill reached at 8100 ms is not
    // scanned but blocked as SCAN_TIMEOUT, and the call below still deletes its SKILL.md; a budget
    // of 0 blocks every skill unscanned.
    SkillScanResult result = elapsed_ms(start) < config.batch_budget_ms
                                 ? scan_skill_folder(folder, *scanner, config.threshold)
                                 : not_scanned_in_time(name);
    // The verdict returned here is ignored: the metrics count result.verdict, so a warned result
    // on a folder without SKILL.md still counts as warned. A throw here leaves the batch, and the
    // counts so far are not returned.
    apply_scan_result(folder, result, held);
    out.metrics.skills_scanned += 1;
    // Findings are counted for every verdict, passed included, since a passed result can keep LOW
    // or INFO findings.
    out.metrics.findings_count += static_cast<std::int64_t>(result.findings.size());
    if (result.verdict == Verdict::blocked) {
      out.metrics.blocked_count += 1;
    } else if (result.verdict == Verdict::warned) {
      out.metrics.warned_count += 1;
    } else {
      out.metrics.passed_count += 1;
    }
    out.results.push_back(std::move(result));
  }
  // The total covers the scanner's creation and every applied verdict, not only the scans.
  out.metrics.scan_time_ms = elapsed_ms(start);
  return out;
}

SkillScanResult scan_used_skill(const stdfs::path& skills_folder, std::string_view skill_name,
                                const std::optional<ScanConfig>& given, const ScannerFactory& make_scanner,
                                bool behavioral_switched_off) {
  // Taken by value so behavioral_enabled can be overridden without touching the caller's settings.
  ScanConfig config = given ? *given : get_scan_config();
  // A missing or invalid folder returns before any scanner is made, with a time of 0.
  if (!skill_folder_exists(skills_folder, skill_name)) return passed_clean(std::string(skill_name), 0.0);
  // Post-use mode is the deeper check: it asks for the behavioural analyser as well, unless the
  // caller said no to it in so many words.
  config.behavioral_enabled = !behavioral_switched_off;
  const std::unique_ptr<Scanner> scanner = make_scanner ? make_scanner(config) : create_scanner(config);
  // Only the verdict is computed; nothing is applied to the files, whatever it says.
  return scan_skill_folder(skills_folder / std::string(skill_name), *scanner, config.threshold);
}

}  // namespace velmaris::scanner
