// The compiled signature rules: the embedded YAML rule table (PCRE2) and YARA rules.
// Internal to lib/skillscan.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/skillscan/normalize.h"
#include "lib/skillscan/rules_table.h"
#include "lib/skillscan/scanner.h"

struct YR_RULES;

namespace skillscan::detail {

// A compiled PCRE2 pattern (UTF, multiline, ASCII \\b \\w \\s). Move-only. compile() checks the
// pattern and builds the interpreter's form; deferred() takes a pattern already checked (the rule
// table's, checked when the table is read) and builds that form the first time it is matched, so
// a process compiles only the patterns its text reaches. The JIT form, when available, is built
// once the pattern has been matched over kJitAfterBytes of subject in all (by whichever thread gets there),
// so patterns that barely run cost no JIT work, and the ones a sync leans on stop paying the
// interpreter early (the interpreter's cost passes a pattern's JIT compile after a few KiB). Subjects must be
// valid UTF-8 (the normaliser's output always is): they are not checked again per match.
// Every match runs under the bounds of its MatchState (steps, backtracking depth, heap), so no
// subject makes one search run without end: a match stopped by them counts as no match and sets
// the state's limit_hit.
struct MatchState;

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  static Regex deferred(std::string_view pattern);
  Regex() = default;  // matches nothing
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex();
  // The first match at or after start: {begin, end}, or {npos, npos}.
  std::pair<std::size_t, std::size_t> find(std::string_view text, std::size_t start, MatchState& state) const;
  bool contains(std::string_view text, MatchState& md) const {
    return find(text, 0, md).first != std::string_view::npos;
  }
  // Capture group 1 of the last match found with this state in text; empty when it took no part.
  static std::string_view group1(std::string_view text, const MatchState& state);

 private:
  static constexpr std::size_t kJitAfterBytes = 4 * 1024;
  struct Code {
    pcre2_code* code = nullptr;  // null: matches nothing
    std::atomic<std::size_t> matched_bytes{0};
    std::atomic<bool> jit_tried{false};  // set once the JIT form is built or cannot be
    std::shared_mutex jit_lock;  // matches share it until then; building the JIT form takes it alone
  };
  // A form of the pattern compiled the first time it is needed (by whichever thread gets there).
  struct Lazy {
    std::string source;
    std::once_flag once;
    Code form;
  };
  explicit Regex(std::string source);
  // The pattern as it is: compiled already by compile(), on first use when deferred.
  Code& plain() const;
  // The form with the start callout, compiled the first time a long subject needs it: most
  // processes (one prompt's sync) never meet one, and compiling every pattern twice would be a
  // good part of their scan.
  Code& bounded() const;
  static int run(Code& code, std::string_view text, std::size_t start, MatchState& state);
  // The pattern with a start callout that looks at the deadline, for long subjects, and as it
  // is, for subjects of at most kPlainSubjectBytes from the start, where no search can run long
  // enough to need it and the callout would be most of the cost.
  static constexpr std::size_t kPlainSubjectBytes = 16 * 1024;
  std::unique_ptr<Lazy> plain_;
  std::unique_ptr<Lazy> code_;  // the bounded form
};

// What one thread's matches share: a match data block big enough for every rule pattern, the
// bounds each match runs under, and whether a match has been stopped by them since the caller
// last cleared limit_hit.
struct MatchState {
  // About 100 ms of the interpreter's backtracking per start of a search: enough for a pattern
  // to read one line as long as the largest file read (each character given back is a step),
  // while the rule table's patterns need a few thousand steps on real text.
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 10'000;
  static constexpr std::size_t kHeapLimitKiB = 16 * 1024;
  pcre2_match_data* md = nullptr;
  pcre2_match_context* context = nullptr;
  bool limit_hit = false;
  int pairs = 0;  // offset pairs the last match set (0: no match), whole match and groups
  // Matches stop once this has passed (checked as a search moves on to its next start), so a
  // subject whose every start is costly cannot add up to a stall either.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::uint32_t starts = 0;  // starts of searches, counted to space out looking at the clock
  bool expired = false;      // the deadline has passed
};

// The calling thread's match state.
MatchState& thread_match_state();

// Text the patterns may run on: they match without a UTF-8 check, so text read from a file's
// raw bytes is taken as it is when well-formed and otherwise copied into `repaired` with each
// ill-formed part read as U+FFFD (as the normaliser reads it; line breaks stay where they are).
std::string_view well_formed(std::string_view text, std::string& repaired);

struct Lowering {
  Regex pattern;
  Severity severity;
  int lines_before = 0;  // the pattern reads the match's line and this many lines above it
};

struct Rule {
  std::string id, category, title, description, remediation;
  Severity severity = Severity::medium;
  unsigned kinds = 0;                 // FileKind bits the rule applies to
  std::vector<std::string> keywords;  // lower-case; the rule runs only near where one occurs
  int window = 8;                     // lines either side of a keyword a match may reach
  std::vector<Regex> patterns;
  // Per pattern: literals one of which each of its matches contains (lower-case; none known:
  // empty), and their group in the rule set's keyword index (-1 when none), so a pattern runs
  // only where one of them occurs.
  std::vector<std::vector<std::string>> literals;
  std::vector<int> literal_groups;
  std::vector<Regex> requires_;      // each must match inside the matched text
  std::vector<Regex> excludes;        // a match whose line matches one of these is no finding
  std::vector<Lowering> lowerings;    // the first whose pattern matches the line sets the severity
  // When set, a match counts only if this pattern also matches after it, starting at or after the
  // match's end and within run_after_lines lines below its line, with the same capture group 1
  // (a group that took no part reads as empty). The second pattern's matches are found once per
  // file and looked up by that group, so a file with many first matches on a line costs no more
  // than one pass of each pattern: a one-regex form with a backreference backtracks over every
  // pair.
  std::optional<Regex> run_after;
  int run_after_lines = 3;
  bool doc_context = true;            // documentation that warns against it lowers it to INFO
  bool skill_md_only = false;         // only in the skill's own SKILL.md
  std::string signal;                 // name other rules combine on
  bool report = true;                 // false: a signal only, never a finding itself
};

struct Combination {
  std::string id, category, title, description, remediation;
  Severity severity = Severity::high;
  std::vector<std::string> all_of;    // signals that must all occur in one file
};

// Groups of keywords (each rule's keywords, then each pattern's literals) in one Aho-Corasick
// automaton over lower-cased bytes, so a file is read once to find every keyword of every group.
// Bytes that occur in no keyword share one class. States are numbered breadth-first; the first
// kDenseStates (the short prefixes a text's moves mostly stay among) have a whole row of moves,
// one entry per class, and the others their tree edges and failure link, so building it and the
// memory a scan touches stay small however many keywords there are.
class KeywordIndex {
 public:
  void build(const std::vector<std::vector<std::string>>& groups);
  // The rules' keywords, one group per rule.
  void build(const std::vector<Rule>& rules);
  // For each group, the offsets where one of its keywords starts (at most `cap` + 1 per group).
  std::vector<std::vector<std::size_t>> find(std::string_view lower, std::size_t cap) const;

 private:
  static constexpr std::size_t kDenseStates = 256;
  int32_t move(int32_t state, uint8_t cls) const;
  std::array<uint8_t, 256> class_{};  // byte -> class; 0 for bytes in no keyword
  std::size_t classes_ = 1;
  std::vector<std::vector<std::pair<uint8_t, int32_t>>> children_;  // per state: the tree's edges
  std::vector<int32_t> fail_;                                       // per state: its failure link
  std::size_t dense_states_ = 0;
  std::vector<int32_t> dense_;  // the first states' moves, state * classes_ + class
  std::vector<std::vector<std::pair<int, int>>> out_;  // per state: (group, keyword length)
  std::size_t groups_ = 0;
};

struct RuleSet {
  std::vector<Rule> rules;
  KeywordIndex keywords;
  std::vector<Combination> combinations;
  Regex warning;      // documentation that warns against what it shows
  Regex instruction;  // text that tells the agent to act
  Regex trusted_download;  // addresses whose downloads are not untrusted code
  YR_RULES* yara = nullptr;
};

// The embedded rule files: the YAML rule table and its JSON form (read_rule_table's output,
// written at build time), the YARA source, and the YARA rules as compiled from that source at
// build time.
extern const std::string_view kRulesYaml;
extern const std::string_view kRulesTableJson;
extern const std::string_view kRulesYara;
extern const std::string_view kRulesYaraCompiled;

// The rules, read on first use and kept for the life of the process (the table read from its
// build-time JSON form, whose patterns the build checked, each compiled when first matched; the
// YARA rules loaded from their build-time compiled form); an Error when the embedded rules cannot
// be read (a build defect the unit tests catch).
Result<const RuleSet*> rule_set();

// Compiles a rule table (YAML) and YARA source into rules, as rule_set() has the embedded ones.
Result<RuleSet*> compile_rules(std::string_view yaml, std::string_view yara);

// Runs every signature rule over one file and appends its findings.
void match_file(const RuleSet& rules, const SkillFile& file, std::vector<Finding>& findings);

}  // namespace skillscan::detail
