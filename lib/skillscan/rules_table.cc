/*
 * Turns the YAML rule table into a JSON value that the rule set is later built from. Named pattern
 * pieces are checked and spliced into patterns, severities and file kinds become numbers, and
 * every pattern is compiled once to check it. For each rule pattern, a small recursive-descent
 * parser reads the regex syntax it knows and derives lower-cased literals that every match must
 * contain, for the keyword index to narrow where the pattern runs. Ids must be unique across rules
 * and combinations, and combinations may name only signals that rules before them declared, so
 * rules are read first. YAML parse and conversion exceptions are caught at the entry point and
 * returned as Errors.
 */
#include "lib/skillscan/rules_table.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace skillscan::detail {
namespace {

// An absent `files` list means every text kind; names OR together, so "python, script" gives the
// union of both bit sets, and one unknown name fails the whole rule.
Result<unsigned> parse_kinds(const YAML::Node& node) {
  if (!node) return kAnyText;
  unsigned bits = 0;
  for (const auto& item : node) {
    const std::string k = item.as<std::string>();
    if (k == "markdown") bits |= kind_bit(FileKind::markdown);
    else if (k == "python") bits |= kind_bit(FileKind::python);
    else if (k == "shell") bits |= kind_bit(FileKind::shell);
    else if (k == "javascript") bits |= kind_bit(FileKind::javascript);
    else if (k == "text") bits |= kind_bit(FileKind::text);
    else if (k == "script") bits |= kScript;
    else if (k == "any") bits |= kAnyText;
    else return Error{"unknown file kind " + k};
  }
  return bits;
}

// The severity goes into the JSON as its enum's integer value.
Result<int> parse_severity(const std::string& s) {
  auto sev = severity_from_name(s);
  if (!sev.ok()) return sev.error();
  return static_cast<int>(sev.value());
}

// Only ASCII letters change; bytes of multi-byte UTF-8 characters are left as they are, matching
// how the keyword index reads lower-cased text.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The table's named pieces of patterns: name -> pattern text.
using Names = std::map<std::string, std::string, std::less<>>;

// A pattern with each "{{name}}" replaced by that named piece, in a group of its own; an Error
// for a name the table does not define.
Result<std::string> expand(const std::string& pattern, const Names& names) {
  // Example: "curl {{url}}" with url defined as "https?://\S+" becomes "curl (?:https?://\S+)".
  // The group keeps an alternation inside the piece from taking in the text around it. An unclosed
  // "{{" ends the scan, and the rest is copied as it stands.
  std::string out;
  std::size_t pos = 0;
  for (std::size_t open; (open = pattern.find("{{", pos)) != std::string::npos;) {
    const std::size_t close = pattern.find("}}", open + 2);
    if (close == std::string::npos) break;
    const std::string_view name = std::string_view(pattern).substr(open + 2, close - open - 2);
    const auto it = names.find(name);
    if (it == names.end()) return Error{"unknown name {{" + std::string(name) + "}}"};
    out.append(pattern, pos, open - pos);
    out += "(?:" + it->second + ")";
    pos = close + 2;
  }
  out.append(pattern, pos);
  return out;
}

// Expands each item in turn; the first unknown name fails the whole list.
Result<json::Value> strings(const YAML::Node& node, const Names& names) {
  json::Value out = json::Value::array();
  for (const auto& item : node) {
    auto p = expand(item.as<std::string>(), names);
    if (!p.ok()) return p.error();
    out.push_back(std::move(p).value());
  }
  return out;
}

// An Error when the pattern does not compile.
Result<std::monostate> check_pattern(const std::string& pattern) {
  // Only whether the pattern compiles matters here, so the code is freed at once; the matcher
  // compiles its own copy later.
  auto code = compile_pattern(pattern);
  if (!code.ok()) return code.error();
  pcre2_code_free(code.value());
  return std::monostate{};
}

// An Error naming the rule and the first of its patterns that does not compile.
Result<std::monostate> check_patterns(const json::Value& rule) {
  std::vector<std::string> all;
  for (const char* field : {"patterns", "require", "exclude"}) {
    for (const json::Value& p : rule[field]) all.push_back(p.get<std::string>());
  }
  for (const json::Value& l : rule["lower"]) all.push_back(l["pattern"].get<std::string>());
  // An absent run_after is stored as an empty string, so only a non-empty one is checked.
  if (!rule["run_after"].get_ref<const std::string&>().empty()) all.push_back(rule["run_after"].get<std::string>());
  for (const std::string& p : all) {
    auto checked = check_pattern(p);
    if (!checked.ok()) return Error{rule["id"].get<std::string>() + ": " + checked.error().message};
  }
  return std::monostate{};
}

// What rules and combinations both have; an Error for an id already in `ids`.
Result<json::Value> shared_fields(const YAML::Node& node, std::set<std::string>& ids) {
  // `ids` is shared by rules and combinations, so a combination cannot reuse a rule's id. Missing
  // id, category, severity or title make as<> throw, which read_rule_table turns into an Error;
  // description and remediation default to empty.
  json::Value out = json::Value::object();
  const std::string id = node["id"].as<std::string>();
  if (!ids.insert(id).second) return Error{"duplicate rule id " + id};
  out["id"] = id;
  out["category"] = node["category"].as<std::string>();
  auto sev = parse_severity(node["severity"].as<std::string>());
  if (!sev.ok()) return Error{id + ": " + sev.error().message};
  out["severity"] = sev.value();
  out["title"] = node["title"].as<std::string>();
  out["description"] = node["description"].as<std::string>("");
  out["remediation"] = node["remediation"].as<std::string>("");
  return out;
}

// What a part of a pattern is known to match, over ASCII-lowered text: exactly one of a few
// strings, or strings each containing one of `req` (no requirement when absent).
struct Part {
  // exact: the part matches only these strings. req: every match contains one of these. Neither
  // set: nothing is known.
  std::optional<std::set<std::string>> exact;
  std::optional<std::set<std::string>> req;
};

// These caps keep the sets small, since joining exact parts multiplies their sizes.
constexpr std::size_t kMaxExact = 16;     // strings an exact set may hold
constexpr std::size_t kMaxRequired = 24;  // strings a requirement may hold
constexpr std::size_t kMinLiteral = 3;    // shorter literals occur everywhere: no use as a filter

// npos for an empty set.
std::size_t shortest(const std::set<std::string>& s) {
  std::size_t n = std::string::npos;
  for (const auto& x : s) n = std::min(n, x.size());
  return n;
}

// An exact set becomes a requirement only if it is small and lacks "": "(?:ab)?" gives {"ab", ""},
// which can match nothing, so it requires nothing.
std::optional<std::set<std::string>> requirement(const Part& p) {
  if (!p.exact) return p.req;
  if (p.exact->size() > kMaxRequired || shortest(*p.exact) == 0) return std::nullopt;
  return p.exact;
}

// The stronger of two requirements a match meets both of: longer shortest literal, then fewer.
std::optional<std::set<std::string>> stronger(std::optional<std::set<std::string>> a,
                                              std::optional<std::set<std::string>> b) {
  // A match meets both, so either is sound. Example: {"curl", "wget"} against {"http"}: both
  // shortest lengths are 4, so the smaller set, {"http"}, wins. On a full tie, `a` is kept.
  if (!a) return b;
  if (!b) return a;
  const std::size_t la = shortest(*a), lb = shortest(*b);
  if (la != lb) return la > lb ? a : b;
  return a->size() <= b->size() ? a : b;
}

// Helpers for the two usual results: a known set of exact strings, or nothing known.
Part exactly(std::set<std::string> s) { return Part{std::move(s), std::nullopt}; }
Part unknown() { return Part{}; }

// Descends alternation, concatenation, quantified, atom. Any syntax it does not read sets failed_,
// and parse() then gives nothing.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view p) : p_(p) {}
  // Nullopt when the pattern uses syntax this reading does not know (then it has no literals).
  std::optional<Part> parse() {
    // The whole pattern must be consumed: a stray ")" at the top ends alternation early and leaves
    // i_ short of the end.
    Part p = alternation();
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return p;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  bool failed_ = false;

  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }
  Part fail() {
    failed_ = true;
    return unknown();
  }

  // "curl|wget" gives exact {"curl", "wget"}. When a branch is not exact or the union passes
  // kMaxExact, the branches' requirements are unioned, since a match comes from some branch; one
  // branch with no requirement makes the whole unknown.
  Part alternation() {
    std::vector<Part> branches{concatenation()};
    while (!failed_ && at('|')) {
      ++i_;
      branches.push_back(concatenation());
    }
    if (branches.size() == 1) return branches[0];
    bool all_exact = true;
    std::set<std::string> u;
    for (const Part& b : branches) {
      if (!b.exact) all_exact = false;
      else u.insert(b.exact->begin(), b.exact->end());
    }
    if (all_exact && u.size() <= kMaxExact) return exactly(u);
    std::set<std::string> req;
    for (const Part& b : branches) {
      auto r = requirement(b);
      if (!r) return unknown();
      req.insert(r->begin(), r->end());
    }
    if (req.size() > kMaxRequired) return unknown();
    return Part{std::nullopt, req};
  }

  Part concatenation() {
    // `run` is the product of the consecutive exact parts: "ab(c|d)" gives {"abc", "abd"}. A
    // non-exact part, or a product over kMaxExact, offers the run so far and the part's own
    // requirement to `best` and starts a new run. Trace "curl\s+http": \s+ is unknown, so best is
    // {"curl"} and the run restarts; at the end the run is {"http"}, a tie, so {"curl"} stays. An
    // empty branch gives exact {""}.
    std::set<std::string> run{""};  // the exact strings of the parts since the last break
    bool broken = false;
    std::optional<std::set<std::string>> best;
    while (!failed_ && i_ < p_.size() && !at('|') && !at(')')) {
      Part q = quantified();
      if (q.exact) {
        std::set<std::string> next;
        for (const auto& a : run)
          for (const auto& b : *q.exact) next.insert(a + b);
        if (next.size() <= kMaxExact) {
          run = std::move(next);
          continue;
        }
      }
      best = stronger(best, requirement(exactly(run)));
      best = stronger(best, requirement(q));
      run = {""};
      broken = true;
    }
    if (!broken) return exactly(run);
    return Part{std::nullopt, stronger(best, requirement(exactly(run)))};
  }

  // "x?" adds "" to the atom's exact set; "*" or a zero minimum otherwise gives unknown. A minimum
  // of at least one keeps the atom's requirement, since one copy is always present, but no longer
  // its exact strings, because the count varies.
  Part quantified() {
    Part a = atom();
    if (failed_ || i_ >= p_.size()) return a;
    std::size_t min = 1, max = 1;
    const char c = p_[i_];
    if (c == '*' || c == '+' || c == '?') {
      min = c == '+' ? 1 : 0;
      max = c == '?' ? 1 : std::string::npos;
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1, lo = 0, hi = 0;
      const std::size_t digits_at = j;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) lo = lo * 10 + (p_[j++] - '0');
      if (j == digits_at) return a;  // "{" not followed by a count is a literal brace (the next atom)
      hi = lo;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        const std::size_t hi_at = j;
        hi = 0;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) hi = hi * 10 + (p_[j++] - '0');
        // "{3,}" has no upper bound.
        if (j == hi_at) hi = std::string::npos;
      }
      // "{3" or "{3,x" with no closing brace is left unread here; the brace is taken as the next
      // atom.
      if (j >= p_.size() || p_[j] != '}') return a;
      i_ = j + 1;
      min = lo;
      max = hi;
    } else {
      return a;
    }
    if (at('+') || at('?')) ++i_;  // possessive or lazy: the same strings, or fewer
    if (min == 1 && max == 1) return a;
    if (min == 0) {
      // Staying below kMaxExact leaves room for "" within the cap.
      if (max == 1 && a.exact && a.exact->size() < kMaxExact) {
        std::set<std::string> s = *a.exact;
        s.insert("");
        return exactly(s);
      }
      return unknown();
    }
    return Part{std::nullopt, requirement(a)};
  }

  Part atom() {
    const char c = p_[i_];
    if (c == '(') return group();
    if (c == '[') return char_class();
    if (c == '\\') return escape();
    // A quantifier with nothing before it to repeat is not read.
    if (c == '*' || c == '+' || c == '?') return fail();
    ++i_;
    if (c == '.') return unknown();
    // Anchors consume nothing.
    if (c == '^' || c == '$') return exactly({""});
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A character beyond ASCII (its case forms are not in the lowered text): one unknown.
      while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
      return unknown();
    }
    // Any other ASCII byte, including "{" or "]", is a literal, lowered because the text it is
    // looked for in is lowered.
    return exactly({std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))))});
  }

  Part group() {
    ++i_;
    if (at('*')) {
      // Backtracking verbs that only take matches away read as nothing; (*ACCEPT), which ends a
      // match early, and the rest are not read.
      const std::size_t end = p_.find(')', i_);
      if (end == std::string_view::npos) return fail();
      const std::string_view verb = p_.substr(i_ + 1, end - i_ - 1);
      if (verb != "SKIP" && verb != "FAIL" && verb != "F" && verb != "COMMIT" && verb != "PRUNE" && verb != "THEN")
        return fail();
      i_ = end + 1;
      return exactly({""});
    }
    // Lookarounds consume nothing, so what they contain says nothing about the matched text.
    bool zero_width = false;
    if (at('?')) {
      ++i_;
      // Non-capturing and atomic groups are read like plain groups.
      if (at(':') || at('>')) {
        ++i_;
      } else if (at('=') || at('!')) {
        ++i_;
        zero_width = true;
      } else if (p_.substr(i_, 2) == "<=" || p_.substr(i_, 2) == "<!") {
        i_ += 2;
        zero_width = true;
      } else if (at('<') || at('P') || at('\'')) {
        if (at('P')) ++i_;
        const char close = at('\'') ? '\'' : '>';
        if (!at('<') && !at('\'')) return fail();
        const std::size_t end = p_.find(close, i_ + 1);
        if (end == std::string_view::npos) return fail();
        i_ = end + 1;
      } else {
        // Option settings: "(?i)" changes nothing here (the text is read lowered), "(?i:" is a group;
        // extended mode, and every other "(?" form (callouts, recursion, conditions), is not read.
        std::size_t j = i_;
        while (j < p_.size() && std::string_view("imnsJU-^").find(p_[j]) != std::string_view::npos) ++j;
        // "(?" followed by no option letter, or a pattern that ends among them, is not read.
        if (j == i_ || j >= p_.size()) return fail();
        i_ = j + 1;
        // A bare option setting such as "(?i)" matches nothing itself.
        if (p_[j] == ')') return exactly({""});
        if (p_[j] != ':') return fail();
      }
    }
    Part inner = alternation();
    if (failed_ || !at(')')) return fail();
    ++i_;
    if (zero_width) return exactly({""});
    return inner;
  }

  // Scans to the closing bracket, stepping over escaped characters and POSIX classes such as
  // "[:alpha:]" so that a "]" inside them does not end the class. The class matches one character
  // of unknown value.
  Part char_class() {
    std::size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '^') ++j;
    if (j < p_.size() && p_[j] == ']') ++j;  // a "]" first is a member
    while (j < p_.size() && p_[j] != ']') {
      if (p_[j] == '\\') {
        j += 2;
      } else if (p_.substr(j, 2) == "[:") {
        const std::size_t end = p_.find(":]", j + 2);
        if (end == std::string_view::npos) return fail();
        j = end + 2;
      } else {
        ++j;
      }
    }
    if (j >= p_.size()) return fail();
    i_ = j + 1;
    return unknown();
  }

  Part escape() {
    if (i_ + 1 >= p_.size()) return fail();
    const char c = p_[i_ + 1];
    i_ += 2;
    switch (c) {
      // Assertions of position consume nothing.
      case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': return exactly({""});
      // Character types and newline sequences match characters of unknown value.
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W': case 'h': case 'H': case 'v': case 'V':
      case 'R': case 'N': case 'X': return unknown();
      case 'n': return exactly({"\n"});
      case 't': return exactly({"\t"});
      case 'r': return exactly({"\r"});
      case 'f': return exactly({"\f"});
      case 'e': return exactly({"\x1b"});
      case 'a': return exactly({"\a"});
      case 'p': case 'P':
        if (at('{')) {
          const std::size_t end = p_.find('}', i_);
          if (end == std::string_view::npos) return fail();
          i_ = end + 1;
        } else {
          ++i_;
        }
        return unknown();
      default: break;
    }
    // What a back reference matches depends on its group's text, so it is read as unknown.
    if (c >= '1' && c <= '9') {  // a back reference
      while (i_ < p_.size() && std::isdigit(static_cast<unsigned char>(p_[i_]))) ++i_;
      return unknown();
    }
    if (std::isalnum(static_cast<unsigned char>(c))) return fail();  // \x, \Q, \K, \g and the rest: not read
    if (static_cast<unsigned char>(c) >= 0x80) return fail();
    // Escaped punctuation is itself: "\." gives ".".
    return exactly({std::string(1, c)});
  }
};

// Names are read first so the rules' patterns can use them; each piece is checked by itself before
// use.
Result<json::Value> read(const YAML::Node& root) {
  json::Value table = json::Value::object();
  Names names;
  for (const auto& entry : root["names"]) {
    const std::string name = entry.first.as<std::string>();
    const std::string text = entry.second.as<std::string>();
    // Pieces may not refer to other pieces, so one pass of expand always leaves no names behind.
    if (text.find("{{") != std::string::npos) return Error{"names." + name + ": a named piece names no other"};
    auto checked = check_pattern(text);
    if (!checked.ok()) return Error{"names." + name + ": " + checked.error().message};
    names.emplace(name, text);
  }
  std::set<std::string> ids;
  json::Value rules = json::Value::array();
  std::set<std::string> signals;
  for (const auto& node : root["rules"]) {
    auto shared = shared_fields(node, ids);
    if (!shared.ok()) return shared.error();
    json::Value rule = std::move(shared).value();
    const std::string id = rule["id"].get<std::string>();
    auto kinds = parse_kinds(node["files"]);
    if (!kinds.ok()) return Error{id + ": " + kinds.error().message};
    rule["kinds"] = kinds.value();
    json::Value keywords = json::Value::array();
    for (const auto& k : node["keywords"]) keywords.push_back(lower_ascii(k.as<std::string>()));
    rule["keywords"] = std::move(keywords);
    for (const char* field : {"patterns", "require", "exclude"}) {
      auto list = strings(node[field], names);
      if (!list.ok()) return Error{id + ": " + list.error().message};
      rule[field] = std::move(list).value();
    }
    // A rule needs at least one pattern; require and exclude may be empty.
    if (rule["patterns"].empty()) return Error{id + ": no patterns"};
    json::Value literals = json::Value::array();
    for (const json::Value& p : rule["patterns"]) {
      json::Value any = json::Value::array();
      // Literals come from the expanded pattern, so the text of named pieces counts toward them.
      for (const std::string& l : required_literals(p.get<std::string>())) any.push_back(l);
      literals.push_back(std::move(any));
    }
    rule["literals"] = std::move(literals);
    json::Value lower = json::Value::array();
    for (const auto& l : node["lower"]) {
      auto lsev = parse_severity(l["severity"].as<std::string>());
      if (!lsev.ok()) return Error{id + ": " + lsev.error().message};
      const int lines_before = l["lines_before"].as<int>(0);
      // lines_before is bounded to 0 to 20; a value outside fails the rule.
      if (lines_before < 0 || lines_before > 20) return Error{id + ": lines_before must be 0 to 20"};
      auto pattern = expand(l["pattern"].as<std::string>(), names);
      if (!pattern.ok()) return Error{id + ": " + pattern.error().message};
      lower.push_back(json::Value{
          {"pattern", std::move(pattern).value()}, {"severity", lsev.value()}, {"lines_before", lines_before}});
    }
    rule["lower"] = std::move(lower);
    // Defaults here match those of the Rule struct's fields.
    rule["window"] = node["window"].as<int>(8);
    rule["doc_context"] = node["doc_context"].as<bool>(true);
    rule["skill_md_only"] = node["skill_md_only"].as<bool>(false);
    const std::string signal = node["signal"].as<std::string>("");
    // Signals are collected so the combinations after the rules can be checked against them.
    if (!signal.empty()) signals.insert(signal);
    rule["signal"] = signal;
    rule["report"] = node["report"].as<bool>(true);
    // With no run_after, the empty string expands to itself and is stored as it is.
    auto run_after = expand(node["run_after"] ? node["run_after"]["pattern"].as<std::string>() : std::string(), names);
    if (!run_after.ok()) return Error{id + ": " + run_after.error().message};
    rule["run_after"] = std::move(run_after).value();
    rule["run_after_lines"] = node["run_after"] ? node["run_after"]["lines"].as<int>(3) : 3;
    // Checked after every field is expanded, so a compile error names the rule and the full
    // pattern.
    auto checked = check_patterns(rule);
    if (!checked.ok()) return checked.error();
    rules.push_back(std::move(rule));
  }
  json::Value combinations = json::Value::array();
  // Combinations are read after every rule, so each signal they name is already known.
  for (const auto& node : root["combinations"]) {
    auto shared = shared_fields(node, ids);
    if (!shared.ok()) return shared.error();
    json::Value c = std::move(shared).value();
    const std::string id = c["id"].get<std::string>();
    json::Value all_of = json::Value::array();
    for (const auto& s : node["all_of"]) {
      all_of.push_back(s.as<std::string>());
      if (!signals.count(s.as<std::string>())) return Error{id + ": unknown signal " + s.as<std::string>()};
    }
    // A combination needs at least two entries in all_of.
    if (all_of.size() < 2) return Error{id + ": a combination needs two signals"};
    c["all_of"] = std::move(all_of);
    combinations.push_back(std::move(c));
  }
  table["context"] = json::Value::object();
  // warning and instruction are required; an absent trusted_download is stored as an empty
  // pattern.
  for (const char* name : {"warning", "instruction", "trusted_download"}) {
    const YAML::Node entry = root["context"][name];
    if (!entry && std::string_view(name) != "trusted_download")
      return Error{std::string("context.") + name + ": missing"};
    auto pattern = expand(entry.as<std::string>(""), names);
    if (!pattern.ok()) return Error{std::string("context.") + name + ": " + pattern.error().message};
    auto checked = check_pattern(pattern.value());
    if (!checked.ok()) return Error{std::string("context.") + name + ": " + checked.error().message};
    table["context"][name] = std::move(pattern).value();
  }
  table["rules"] = std::move(rules);
  table["combinations"] = std::move(combinations);
  return table;
}

}  // namespace

// Gives literals only when each is at least kMinLiteral long: "ab|curl" has a 2-byte shortest, so
// nothing. An empty result means the pattern has no literal filter.
std::vector<std::string> required_literals(std::string_view pattern) {
  auto part = LiteralParser(pattern).parse();
  if (!part) return {};
  auto req = requirement(*part);
  if (!req || shortest(*req) < kMinLiteral) return {};
  return {req->begin(), req->end()};
}

// On success the caller owns the returned code and frees it with pcre2_code_free. The Error gives
// PCRE2's message and the offset where compiling failed.
Result<pcre2_code*> compile_pattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kPatternOptions,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return Error{"pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buffer) + " at offset " +
                 std::to_string(offset)};
  }
  return code;
}

// Names match exactly and in upper case: "high" is an unknown severity.
Result<Severity> severity_from_name(const std::string& name) {
  static const std::map<std::string, Severity, std::less<>> names = {
      {"INFO", Severity::info}, {"LOW", Severity::low}, {"MEDIUM", Severity::medium},
      {"HIGH", Severity::high}, {"CRITICAL", Severity::critical}};
  auto it = names.find(name);
  if (it == names.end()) return Error{"unknown severity " + name};
  return it->second;
}

// yaml-cpp throws both for malformed YAML and for as<> on a missing or mistyped field; each such
// throw becomes an Error here.
Result<json::Value> read_rule_table(std::string_view yaml) {
  try {
    return read(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    return Error{e.what()};
  }
}

}  // namespace skillscan::detail
