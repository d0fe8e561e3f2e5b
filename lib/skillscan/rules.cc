#include "lib/skillscan/rules.h"

#include "lib/json/unicode.h"
#include "lib/skillscan/deadline.h"
#include "lib/skillscan/yara_rules.h"

#include <yara.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace skillscan::detail {


namespace {

// A deferred form: its pattern was checked when its table was read, so an Error (none) leaves
// a form that matches nothing.
pcre2_code* compile_form(const std::string& source) {
  auto code = compile_pattern(source);
  return code.ok() ? code.value() : nullptr;
}

}  // namespace

Regex::Regex(std::string source) : plain_(std::make_unique<Lazy>()), code_(std::make_unique<Lazy>()) {
  code_->source = "(?C1)" + source;  // each start of the search looks at the deadline
  plain_->source = std::move(source);
}

Regex::~Regex() {
  if (code_ != nullptr) pcre2_code_free(code_->form.code);
  if (plain_ != nullptr) pcre2_code_free(plain_->form.code);
}

Result<Regex> Regex::compile(std::string_view pattern) {
  auto plain = compile_pattern(pattern);
  if (!plain.ok()) return plain.error();
  Regex re{std::string(pattern)};
  std::call_once(re.plain_->once, [&] { re.plain_->form.code = plain.value(); });
  return re;
}

Regex Regex::deferred(std::string_view pattern) { return Regex(std::string(pattern)); }

Regex::Code& Regex::plain() const {
  std::call_once(plain_->once, [this] { plain_->form.code = compile_form(plain_->source); });
  return plain_->form;
}

Regex::Code& Regex::bounded() const {
  std::call_once(code_->once, [this] { code_->form.code = compile_form(code_->source); });
  // A pattern that cannot take the callout in front (none of the table's) runs as it is, still
  // under the match, depth and heap limits.
  return code_->form.code != nullptr ? code_->form : plain();
}

int Regex::run(Code& code, std::string_view text, std::size_t start, MatchState& state) {
  auto match = [&] {
    return pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       PCRE2_NO_UTF_CHECK, state.md, state.context);
  };
  if (code.jit_tried.load(std::memory_order_acquire)) return match();  // the code no longer changes
  if (code.matched_bytes.fetch_add(text.size() - start + 1, std::memory_order_relaxed) >= kJitAfterBytes) {
    {
      std::unique_lock lock(code.jit_lock);
      if (!code.jit_tried.load(std::memory_order_relaxed)) {
        // Without JIT (not built in, or out of memory) pcre2_match goes on running the interpreter.
        pcre2_jit_compile(code.code, PCRE2_JIT_COMPLETE);
        code.jit_tried.store(true, std::memory_order_release);
      }
    }
    return match();
  }
  std::shared_lock lock(code.jit_lock);
  return match();
}

std::pair<std::size_t, std::size_t> Regex::find(std::string_view text, std::size_t start,
                                                MatchState& state) const {
  pcre2_match_data* md = state.md;
  constexpr auto npos = std::string_view::npos;
  state.pairs = 0;
  if (code_ == nullptr || start > text.size()) return {npos, npos};
  Code& code = text.size() - start > kPlainSubjectBytes ? bounded() : plain();
  if (code.code == nullptr) return {npos, npos};  // a deferred pattern that does not compile: none does
  const int rc = run(code, text, start, state);
  if (rc == PCRE2_ERROR_CALLOUT || rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY) {
    state.limit_hit = true;
  }
  state.pairs = rc < 0 ? 0 : rc;
  if (rc < 0) return {npos, npos};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  return {ov[0], ov[1]};
}

std::string_view well_formed(std::string_view text, std::string& repaired) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;
  repaired.assign(text.substr(0, i));
  while (i < text.size()) json::detail::append_utf8(repaired, json::detail::next_code_point(text, i));
  return repaired;
}

std::string_view Regex::group1(std::string_view text, const MatchState& state) {
  if (state.pairs < 2) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.md);
  if (ov[2] == PCRE2_UNSET || ov[3] < ov[2] || ov[3] > text.size()) return {};
  return text.substr(ov[2], ov[3] - ov[2]);
}

namespace {

// The start callout: aborts the search once the deadline has passed, looked at every 32nd start
// (one start is bounded by the match limit), and at once for every search after that.
int at_start(pcre2_callout_block*, void* data) {
  auto* state = static_cast<MatchState*>(data);
  if (state->expired) return PCRE2_ERROR_CALLOUT;
  if ((++state->starts & 31) != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now >= scan_deadline()) return PCRE2_ERROR_CALLOUT;  // the scanner reports the timeout
  if (now < state->deadline) return 0;
  state->expired = true;
  return PCRE2_ERROR_CALLOUT;
}

struct OwnedMatchState {
  MatchState state;
  OwnedMatchState() {
    state.md = pcre2_match_data_create(16, nullptr);
    state.context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(state.context, MatchState::kMatchLimit);
    pcre2_set_depth_limit(state.context, MatchState::kDepthLimit);
    pcre2_set_heap_limit(state.context, MatchState::kHeapLimitKiB);
    pcre2_set_callout(state.context, at_start, &state);
  }
  ~OwnedMatchState() {
    pcre2_match_context_free(state.context);
    pcre2_match_data_free(state.md);
  }
  OwnedMatchState(const OwnedMatchState&) = delete;
  OwnedMatchState& operator=(const OwnedMatchState&) = delete;
};

}  // namespace

MatchState& thread_match_state() {
  thread_local OwnedMatchState owned;
  return owned.state;
}

namespace {

// What rules and combinations both have.
template <class T>
void read_shared_fields(const json::Value& node, T& out) {
  out.id = node.at("id").get<std::string>();
  out.category = node.at("category").get<std::string>();
  out.severity = static_cast<Severity>(node.at("severity").get<int>());
  out.title = node.at("title").get<std::string>();
  out.description = node.at("description").get<std::string>();
  out.remediation = node.at("remediation").get<std::string>();
}

// The rules of a table in read_rule_table's form (whose patterns all compile), each pattern
// compiled the first time it is matched.
void parse_table(const json::Value& table, RuleSet& set) {
  auto compile = [](const json::Value& pattern) { return Regex::deferred(pattern.get_ref<const std::string&>()); };
  for (const json::Value& node : table.at("rules")) {
    Rule rule;
    read_shared_fields(node, rule);
    rule.kinds = node.at("kinds").get<unsigned>();
    for (const json::Value& k : node.at("keywords")) rule.keywords.push_back(k.get<std::string>());
    for (const json::Value& p : node.at("patterns")) rule.patterns.push_back(compile(p));
    for (const json::Value& any : node.at("literals")) {
      rule.literals.emplace_back();
      for (const json::Value& l : any) rule.literals.back().push_back(l.get<std::string>());
    }
    for (const json::Value& p : node.at("require")) rule.requires_.push_back(compile(p));
    for (const json::Value& p : node.at("exclude")) rule.excludes.push_back(compile(p));
    for (const json::Value& l : node.at("lower")) {
      rule.lowerings.push_back({compile(l.at("pattern")), static_cast<Severity>(l.at("severity").get<int>()),
                                l.at("lines_before").get<int>()});
    }
    rule.window = node.at("window").get<int>();
    rule.doc_context = node.at("doc_context").get<bool>();
    rule.skill_md_only = node.at("skill_md_only").get<bool>();
    rule.signal = node.at("signal").get<std::string>();
    rule.report = node.at("report").get<bool>();
    if (const auto& after = node.at("run_after").get_ref<const std::string&>(); !after.empty()) {
      rule.run_after = compile(node.at("run_after"));
      rule.run_after_lines = node.at("run_after_lines").get<int>();
    }
    set.rules.push_back(std::move(rule));
  }
  for (const json::Value& node : table.at("combinations")) {
    Combination c;
    read_shared_fields(node, c);
    for (const json::Value& s : node.at("all_of")) c.all_of.push_back(s.get<std::string>());
    set.combinations.push_back(std::move(c));
  }
  const json::Value& context = table.at("context");
  set.warning = compile(context.at("warning"));
  set.instruction = compile(context.at("instruction"));
  set.trusted_download = compile(context.at("trusted_download"));
}

}  // namespace

void KeywordIndex::build(const std::vector<Rule>& rules) {
  std::vector<std::vector<std::string>> groups;
  for (const Rule& rule : rules) groups.push_back(rule.keywords);
  build(groups);
}

void KeywordIndex::build(const std::vector<std::vector<std::string>>& groups) {
  groups_ = groups.size();
  class_.fill(0);
  classes_ = 1;
  for (const auto& group : groups) {
    for (const std::string& k : group) {
      for (unsigned char c : k) {
        if (class_[c] == 0 && classes_ < 256) class_[c] = static_cast<uint8_t>(classes_++);
      }
    }
  }
  // Keywords over every byte value (more than 255 distinct bytes): one class per byte value.
  if (classes_ >= 256) {
    for (int c = 0; c < 256; ++c) class_[c] = static_cast<uint8_t>(c);
    classes_ = 256;
  }
  children_.assign(1, {});
  out_.assign(1, {});
  for (std::size_t r = 0; r < groups.size(); ++r) {
    for (const std::string& k : groups[r]) {
      int32_t state = 0;
      for (unsigned char c : k) {
        auto& edges = children_[static_cast<std::size_t>(state)];
        auto it = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == class_[c]; });
        if (it != edges.end()) {
          state = it->second;
          continue;
        }
        const auto next = static_cast<int32_t>(children_.size());
        edges.push_back({class_[c], next});
        children_.emplace_back();
        out_.emplace_back();
        state = next;
      }
      out_[static_cast<std::size_t>(state)].push_back({static_cast<int>(r), static_cast<int>(k.size())});
    }
  }
  const std::size_t states = children_.size();
  // States renumbered breadth-first, so the short prefixes a text's moves mostly stay among have
  // their rows of moves side by side, on few pages.
  std::vector<int32_t> order{0}, number(states, 0);
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const auto& edge : children_[static_cast<std::size_t>(order[head])]) order.push_back(edge.second);
  }
  for (std::size_t i = 0; i < states; ++i) number[static_cast<std::size_t>(order[i])] = static_cast<int32_t>(i);
  std::vector<std::vector<std::pair<uint8_t, int32_t>>> children(states);
  std::vector<std::vector<std::pair<int, int>>> out(states);
  for (std::size_t i = 0; i < states; ++i) {
    children[i] = std::move(children_[static_cast<std::size_t>(order[i])]);
    for (auto& edge : children[i]) edge.second = number[static_cast<std::size_t>(edge.second)];
    out[i] = std::move(out_[static_cast<std::size_t>(order[i])]);
  }
  children_ = std::move(children);
  out_ = std::move(out);
  // In that order a state's failure link (a shorter state) comes before it, so its moves (and
  // for the first states, their whole rows) are ready when the state needs them.
  dense_states_ = std::min(states, kDenseStates);
  dense_.assign(dense_states_ * classes_, 0);
  fail_.assign(states, 0);
  for (std::size_t state = 0; state < states; ++state) {
    if (state < dense_states_) {
      int32_t* row = &dense_[state * classes_];
      if (state != 0) std::copy_n(&dense_[static_cast<std::size_t>(fail_[state]) * classes_], classes_, row);
      for (const auto& [cls, child] : children_[state]) row[cls] = child;
    }
    for (const auto& [cls, child] : children_[state]) {
      const int32_t failed = state == 0 ? 0 : move(fail_[state], cls);
      fail_[static_cast<std::size_t>(child)] = failed;
      const auto& inherited = out_[static_cast<std::size_t>(failed)];
      auto& own = out_[static_cast<std::size_t>(child)];
      own.insert(own.end(), inherited.begin(), inherited.end());
    }
  }
}

int32_t KeywordIndex::move(int32_t state, uint8_t cls) const {
  // Down the failure links to a state with a whole row: each step a shorter state.
  while (static_cast<std::size_t>(state) >= dense_states_) {
    const auto& edges = children_[static_cast<std::size_t>(state)];
    auto it = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == cls; });
    if (it != edges.end()) return it->second;
    state = fail_[static_cast<std::size_t>(state)];
  }
  return dense_[static_cast<std::size_t>(state) * classes_ + cls];
}

std::vector<std::vector<std::size_t>> KeywordIndex::find(std::string_view lower, std::size_t cap) const {
  std::vector<std::vector<std::size_t>> hits(groups_);
  if (dense_.empty()) return hits;
  int32_t state = 0;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    state = move(state, class_[static_cast<unsigned char>(lower[i])]);
    for (const auto& [rule, length] : out_[static_cast<std::size_t>(state)]) {
      auto& h = hits[static_cast<std::size_t>(rule)];
      if (h.size() <= cap) h.push_back(i + 1 - static_cast<std::size_t>(length));
    }
  }
  return hits;
}

namespace {

// Rules from a table in read_rule_table's form, its JSON text parsed by `table`, and YARA rules.
template <class Table, class YaraRules>
Result<RuleSet*> build_rules(Table&& table, YaraRules&& yara_rules) {
  auto set = std::make_unique<RuleSet>();
  try {
    Result<json::Value> read = table();
    if (!read.ok()) return Error{"rule table: " + read.error().message};
    parse_table(read.value(), *set);
  } catch (const json::Value::exception& e) {
    return Error{std::string("rule table: ") + e.what()};
  }
  Result<YR_RULES*> yara = yara_rules();
  if (!yara.ok()) return yara.error();
  set->yara = yara.value();
  std::vector<std::vector<std::string>> groups;
  for (const Rule& rule : set->rules) groups.push_back(rule.keywords);
  for (Rule& rule : set->rules) {
    for (const auto& any : rule.literals) {
      rule.literal_groups.push_back(any.empty() ? -1 : static_cast<int>(groups.size()));
      if (!any.empty()) groups.push_back(any);
    }
  }
  set->keywords.build(groups);
  return set.release();
}

}  // namespace

Result<RuleSet*> compile_rules(std::string_view yaml, std::string_view yara) {
  return build_rules([yaml] { return read_rule_table(yaml); }, [yara] { return compile_yara(yara); });
}

Result<const RuleSet*> rule_set() {
  // The table and the YARA rules in the forms written at build time; the YARA source only if
  // this libyara cannot read the compiled form (a different libyara at run time than at build
  // time).
  static const Result<RuleSet*> compiled = build_rules(
      [] { return Result<json::Value>(json::Value::parse(kRulesTableJson)); },
      [] {
        Result<YR_RULES*> loaded = load_yara(kRulesYaraCompiled);
        return loaded.ok() ? loaded : compile_yara(kRulesYara);
      });
  if (!compiled.ok()) return compiled.error();
  return static_cast<const RuleSet*>(compiled.value());
}

namespace {

// The parts of a markdown file that are fenced code: [begin, end) offsets, each with the
// closest prose line above the fence (what introduces it) and the closest heading.
struct Fence {
  std::size_t begin, end;
  std::string_view intro;
};

std::vector<Fence> find_fences(const std::string& text) {
  std::vector<Fence> fences;
  std::size_t pos = 0;
  std::string_view last_prose;
  bool open = false;
  Fence current{};
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    std::size_t lead = line.find_first_not_of(" \t>");
    std::string_view body = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
    const bool marker = body.starts_with("```") || body.starts_with("~~~");
    if (marker) {
      if (!open) {
        current = Fence{end, text.size(), last_prose};
        open = true;
      } else {
        current.end = pos;
        fences.push_back(current);
        open = false;
      }
    } else if (!open && !body.empty()) {
      last_prose = line;
    }
    pos = end + 1;
  }
  if (open) fences.push_back(current);
  return fences;
}

const Fence* fence_at(const std::vector<Fence>& fences, std::size_t offset) {
  for (const auto& f : fences) {
    if (offset >= f.begin && offset < f.end) return &f;
  }
  return nullptr;
}

Severity raise(Severity s) {
  return s == Severity::critical ? s : static_cast<Severity>(static_cast<int>(s) + 1);
}

// The parts of a text where a rule can match: around each occurrence of one of its keywords,
// rule.window lines either side, merged. The whole text when the rule has no keywords.
struct Window {
  std::size_t begin, end;
};

std::size_t line_start_before(const std::string& t, std::size_t offset, int lines) {
  std::size_t pos = offset;
  for (int i = 0; i <= lines; ++i) {
    if (pos == 0) return 0;
    const std::size_t nl = t.rfind('\n', pos - 1);
    if (nl == std::string::npos) return 0;
    pos = nl;
  }
  return pos + 1;
}

std::size_t line_end_after(const std::string& t, std::size_t offset, int lines) {
  std::size_t pos = offset;
  for (int i = 0; i <= lines; ++i) {
    const std::size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) return t.size();
    pos = nl + 1;
  }
  return pos - 1;
}

constexpr std::size_t kDenseHits = 256;  // more keyword hits than this: the whole text is scanned

std::vector<Window> keyword_windows(const Normalized& n, const Rule& rule, std::vector<std::size_t> hits) {
  if (rule.keywords.empty() || hits.size() > kDenseHits) return {{0, n.text.size()}};
  std::sort(hits.begin(), hits.end());
  std::vector<Window> windows;
  for (std::size_t at : hits) {
    if (!windows.empty() && at < windows.back().end) continue;
    Window w{line_start_before(n.text, at, rule.window), line_end_after(n.text, at, rule.window)};
    if (!windows.empty() && w.begin <= windows.back().end) {
      windows.back().end = std::max(windows.back().end, w.end);
    } else {
      windows.push_back(w);
    }
  }
  return windows;
}

constexpr const char* kIncompleteId = "SCAN_INCOMPLETE";

struct FileMatcher {
  const RuleSet& rules;
  const SkillFile& file;
  std::vector<Finding>& findings;
  std::set<std::string> reported;               // rule ids already reported for this file
  std::map<std::string, int> signals;           // signal -> first line
  MatchState& md = thread_match_state();

  void add(const std::string& id, const std::string& category, Severity sev, const std::string& title,
           std::string description, const std::string& remediation, std::optional<int> line) {
    Finding f;
    f.rule_id = id;
    f.category = category;
    f.severity = sev;
    f.title = title;
    f.description = std::move(description);
    f.file_path = file.path;
    f.line_number = line;
    if (!remediation.empty()) f.remediation = remediation;
    findings.push_back(std::move(f));
  }

  // A rule whose search ran past the matching bounds: the file was not fully checked for it,
  // which is a finding of its own (once per file), never a silent pass.
  void incomplete(const std::string& what, std::optional<int> line) {
    md.limit_hit = false;
    if (reported.count(kIncompleteId)) return;
    add(kIncompleteId, "scan_incomplete", Severity::medium, "Scan incomplete",
        what + " ran past its matching bounds on this file, so the file was not fully "
        "checked.",
        "Review the file by hand; very long or highly repetitive lines stop the scanner's patterns.", line);
    reported.insert(kIncompleteId);
  }

  // A run_after pattern's matches over a whole text, by their capture group 1, each list in text
  // order; incomplete when the search ran past its bounds.
  struct AfterIndex {
    std::unordered_map<std::string_view, std::vector<std::size_t>> begins;
    bool complete = true;
    // Whether a match with this group begins in [from, before).
    bool follows(std::string_view group, std::size_t from, std::size_t before) const {
      auto it = begins.find(group);
      if (it == begins.end()) return false;
      auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
      return at != it->second.end() && *at < before;
    }
  };

  AfterIndex index_after(const Regex& re, const Normalized& n) {
    AfterIndex index;
    const std::string_view text = n.text;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      md.limit_hit = false;
      auto [b, e] = re.find(text, pos, md);
      if (md.limit_hit) {
        md.limit_hit = false;
        index.complete = false;
        break;
      }
      if (b == std::string_view::npos) break;
      index.begins[Regex::group1(text, md)].push_back(b);
      // On from the next character, not the match's end: matches may overlap ("sh x" ends
      // where "bash y" on the next line begins), and each start is tried once either way.
      pos = b + 1;
    }
    return index;
  }

  // Whether one of the sorted offsets lies in [from, to).
  static bool occurs_in(const std::vector<std::size_t>& sorted, std::size_t from, std::size_t to) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), from);
    return at != sorted.end() && *at < to;
  }

  // Whether the line around a match documents the danger rather than asking for it.
  bool documented(std::string_view line, const std::vector<Fence>& fences, std::size_t offset) {
    if (rules.instruction.contains(line, md)) return false;
    if (rules.warning.contains(line, md)) return true;
    if (const Fence* f = fence_at(fences, offset)) {
      return rules.warning.contains(f->intro, md) && !rules.instruction.contains(f->intro, md);
    }
    return false;
  }

  void run_text(const Normalized& n, std::optional<int> fixed_line, const std::string& encoding) {
    const bool is_md = file.kind == FileKind::markdown;
    const std::vector<Fence> fences = is_md ? find_fences(n.text) : std::vector<Fence>{};
    const bool skill_md = file.path == "SKILL.md";
    auto keyword_hits = rules.keywords.find(n.lower, kDenseHits);
    for (std::size_t r = 0; r < rules.rules.size(); ++r) {
      const Rule& rule = rules.rules[r];
      if (!(rule.kinds & kind_bit(file.kind))) continue;
      if (rule.skill_md_only && !skill_md) continue;
      if (rule.report && reported.count(rule.id)) continue;
      if (!rule.report && signals.count(rule.signal)) continue;
      if (!rule.keywords.empty() && keyword_hits[r].empty()) continue;
      const std::vector<Window> windows = keyword_windows(n, rule, keyword_hits[r]);
      if (windows.empty()) continue;
      bool done = false;
      std::optional<AfterIndex> after;
      for (std::size_t p = 0; p < rule.patterns.size(); ++p) {
        const Regex& pattern = rule.patterns[p];
        // Where the pattern's literals start, in order; null: it runs wherever the rule does.
        const int group = rule.literal_groups[p];
        std::vector<std::size_t>* literals = nullptr;
        if (group >= 0 && keyword_hits[group].size() <= kDenseHits) {
          literals = &keyword_hits[group];
          std::sort(literals->begin(), literals->end());
        }
        std::size_t w = 0;
        std::size_t start = windows[0].begin;
        int tries = 0;
        std::size_t line_end = 0, run_before = 0;  // of the line of the last first match
        // A first match not followed by the run_after pattern costs one lookup, so such rules
        // read every first match instead of stopping after a few (a few decoys never hide one).
        while (!done && (rule.run_after || tries++ < 64) && w < windows.size()) {
          // The subject ends with the window, so a match starts and ends inside it.
          const std::string_view subject = std::string_view(n.text).substr(0, windows[w].end);
          md.limit_hit = false;
          // No literal of the pattern starts in the rest of the window: no match can either.
          auto [b, e] = literals != nullptr && !occurs_in(*literals, start, windows[w].end)
                            ? std::pair{std::string_view::npos, std::string_view::npos}
                            : pattern.find(subject, start, md);
          if (md.limit_hit) {
            incomplete("Rule " + rule.id, fixed_line ? *fixed_line : n.line_at(windows[w].begin));
            done = true;
            break;
          }
          if (b == std::string_view::npos) {
            if (++w < windows.size()) start = windows[w].begin;
            continue;
          }
          start = e > b ? e : b + 1;
          if (rule.run_after) {
            const std::string_view name = Regex::group1(subject, md);
            if (!after) after = index_after(*rule.run_after, n);
            if (!after->complete) {
              incomplete("Rule " + rule.id, fixed_line ? *fixed_line : n.line_at(b));
              done = true;
              break;
            }
            if (b >= line_end) {  // a new line: where the lines a run may follow on end
              line_end = std::min(n.text.find('\n', b), n.text.size());
              run_before = line_end_after(n.text, b, rule.run_after_lines);
            }
            if (!after->follows(name, e, run_before)) continue;
            if (tries++ >= 64) break;
          }
          const std::string_view line = n.line_text(b);
          const std::string_view matched = std::string_view(n.text).substr(b, e - b);
          if (!std::all_of(rule.requires_.begin(), rule.requires_.end(),
                           [&](const Regex& x) { return x.contains(matched, md); }))
            continue;
          if (std::any_of(rule.excludes.begin(), rule.excludes.end(),
                          [&](const Regex& x) { return x.contains(line, md); }))
            continue;
          const int line_no = fixed_line ? *fixed_line : n.line_at(b);
          if (!rule.signal.empty() && !signals.count(rule.signal)) signals[rule.signal] = line_no;
          if (!rule.report) {
            done = true;
            break;
          }
          Severity sev = rule.severity;
          for (const auto& l : rule.lowerings) {
            const std::string_view around =
                l.lines_before == 0
                    ? line
                    : std::string_view(n.text).substr(line_start_before(n.text, b, l.lines_before),
                                                      static_cast<std::size_t>(line.data() + line.size() - n.text.data()) -
                                                          line_start_before(n.text, b, l.lines_before));
            if (l.pattern.contains(around, md)) {
              sev = l.severity;
              break;
            }
          }
          std::string description = rule.description;
          if (!encoding.empty()) {
            sev = raise(sev);
            description += " Found in " + encoding + "-encoded text, decoded by the scanner.";
          } else if (rule.doc_context && documented(line, fences, b)) {
            sev = Severity::info;
            description += " The text around it reads as a warning against it, not a request.";
          }
          add(rule.id, rule.category, sev, rule.title, std::move(description), rule.remediation, line_no);
          reported.insert(rule.id);
          done = true;
        }
        if (done) break;
      }
    }
  }

  void run_combinations() {
    for (const Combination& c : rules.combinations) {
      int line = 0, first = 1 << 30;
      bool all = true;
      for (const auto& s : c.all_of) {
        auto it = signals.find(s);
        if (it == signals.end()) {
          all = false;
          break;
        }
        line = std::max(line, it->second);
        first = std::min(first, it->second);
      }
      // A document's snippets are unrelated to each other unless they sit together.
      const bool prose = file.kind == FileKind::markdown || file.kind == FileKind::text;
      if (all && prose && line - first > 3) all = false;
      if (all) add(c.id, c.category, c.severity, c.title, c.description, c.remediation, line);
    }
  }
};

struct YaraScan {
  const Normalized* text = nullptr;  // null for raw bytes
  std::string_view bytes;
  std::vector<std::pair<const YR_RULE*, std::optional<int>>> hits;
};

template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int on_yara_match(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* scan = static_cast<YaraScan*>(user);
  const auto* rule = static_cast<const YR_RULE*>(message_data);
  std::optional<int> line;
  const YR_STRING* string = nullptr;
  yr_rule_strings_foreach(rule, string) {
    // libyara places matches at unaligned addresses, so their fields are copied out, never
    // read through a YR_MATCH pointer.
    const char* match = load<const char*>(&context->matches[string->idx].head);
    for (; match != nullptr; match = load<const char*>(match + offsetof(YR_MATCH, next))) {
      if (load<bool>(match + offsetof(YR_MATCH, is_private))) continue;
      if (scan->text != nullptr) {
        const auto at = load<int64_t>(match + offsetof(YR_MATCH, base)) + load<int64_t>(match + offsetof(YR_MATCH, offset));
        const int l = scan->text->line_at(static_cast<std::size_t>(at));
        if (!line || l < *line) line = l;
      }
      break;
    }
  }
  scan->hits.push_back({rule, line});
  return CALLBACK_CONTINUE;
}

std::string meta_string(const YR_RULE* rule, const char* key) {
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->type == META_TYPE_STRING && std::string_view(meta->identifier) == key) return meta->string;
  }
  return {};
}

constexpr int kYaraTimeoutSeconds = 2;  // libyara counts its timeout in whole seconds

void run_yara(FileMatcher& m, const Normalized* n, std::string_view bytes) {
  YaraScan scan{n, bytes, {}};
  const std::string_view data = n != nullptr ? std::string_view(n->text) : bytes;
  const int rc = yr_rules_scan_mem(m.rules.yara, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   SCAN_FLAGS_NO_TRYCATCH, on_yara_match, &scan, kYaraTimeoutSeconds);
  // A scan stopped by its timeout (or out of memory) has not looked at the whole file.
  if (rc != ERROR_SUCCESS) m.incomplete("The YARA rules", std::nullopt);
  for (const auto& [rule, line] : scan.hits) {
    const std::string id = meta_string(rule, "id").empty() ? rule->identifier : meta_string(rule, "id");
    if (m.reported.count(id)) continue;
    const std::string kinds = meta_string(rule, "files");
    if (kinds == "script" && !(kScript & kind_bit(m.file.kind))) continue;
    auto sev = severity_from_name(meta_string(rule, "severity"));
    m.add(id, meta_string(rule, "category"), sev.ok() ? sev.value() : Severity::medium,
          meta_string(rule, "title"), meta_string(rule, "description"), meta_string(rule, "remediation"),
          line);
    m.reported.insert(id);
  }
}

}  // namespace

namespace {

// How long the signature rules may take on one file: 200 ms and 500 ms per MiB of it, a hundred
// times what real files take, so only text crafted to make the patterns backtrack runs into it
// (reported as SCAN_INCOMPLETE, never as a pass).
std::chrono::steady_clock::duration match_budget(std::size_t bytes) {
  return kFileBoundScale * (std::chrono::milliseconds(200) + std::chrono::microseconds(bytes / 2));
}

// Sets the thread's match deadline for one file, and clears it when the file is done.
class FileDeadline {
 public:
  FileDeadline(MatchState& state, std::size_t bytes) : state_(state) {
    state_.deadline = std::min(std::chrono::steady_clock::now() + match_budget(bytes), scan_deadline());
    state_.expired = false;
  }
  ~FileDeadline() {
    state_.deadline = std::chrono::steady_clock::time_point::max();
    state_.expired = false;
  }
  FileDeadline(const FileDeadline&) = delete;
  FileDeadline& operator=(const FileDeadline&) = delete;

 private:
  MatchState& state_;
};

}  // namespace

void match_file(const RuleSet& rules, const SkillFile& file, std::vector<Finding>& findings) {
  FileMatcher m{rules, file, findings, {}, {}};
  const FileDeadline deadline(m.md, file.bytes.size());
  if (file.kind == FileKind::binary) {
    run_yara(m, nullptr, file.bytes);
    return;
  }
  NormalizeOptions options;
  options.join_continuations = true;
  const Normalized n = normalize(file.bytes, options);
  m.run_text(n, std::nullopt, "");
  for (const Decoded& d : n.decoded) {
    Normalized inner = normalize(d.text, NormalizeOptions{false, 0, 0, 0});
    m.run_text(inner, d.line, d.encoding);
  }
  m.run_combinations();
  run_yara(m, &n, {});
}

}  // namespace skillscan::detail
