// The behavioural analyser: Python, shell and JavaScript (script files, and code fences in
// markdown) parsed with tree-sitter, and values followed from sources (the environment,
// credential files, network responses, decoded blobs) to sinks (network sends, code execution,
// writes to persistence locations). The analysis is flow-insensitive within each function
// (assignments are applied until nothing changes, so loops and later definitions are covered)
// and follows one level of calls into functions defined in the same file, with import aliases
// resolved (`import requests as rq`, `const {exec: run} = require('child_process')`).
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "lib/json/unicode.h"
#include "lib/skillscan/context.h"
#include "lib/skillscan/deadline.h"
#include "lib/skillscan/rules.h"
#include "lib/skillscan/scanner.h"

extern "C" {
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_javascript();
}

namespace skillscan {
namespace {

using detail::Regex;
using detail::thread_match_state;

constexpr unsigned
  kEnvOne = 1,      // one environment variable, its name no secret's
  kEnvSecret = 2,   // an environment variable named like a secret (TOKEN, KEY, PASSWORD, ...)
  kEnvAll = 4,      // the whole environment
  kCredential = 8,  // a credential file's content
  kNetwork = 16,    // a network response
  kDecoded = 32,    // decoded data (base64, hex, compressed)
  kSourceBits = 63;
constexpr unsigned kParamShift = 8;  // bit kParamShift + i: the function's parameter i
constexpr unsigned kMaxParams = 16;
constexpr int kMaxDepth = 96;  // bound on recursion into nested syntax
constexpr std::size_t kMaxUnitBytes = 512 * 1024;
constexpr auto kParseBudget = std::chrono::milliseconds(250);

std::string sources_text(unsigned t) {
  std::vector<std::string> parts;
  if (t & kEnvAll) parts.push_back("the whole environment");
  if (t & kEnvSecret) parts.push_back("a secret environment variable");
  if (t & kEnvOne) parts.push_back("an environment variable");
  if (t & kCredential) parts.push_back("a credential file");
  if (t & kNetwork) parts.push_back("a network response");
  if (t & kDecoded) parts.push_back("decoded data");
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
  return s;
}

enum class SinkKind { send, exec, persist };

struct Hit {
  SinkKind kind;
  unsigned taint;
  int line;
  std::string sink;
  std::string via;        // the local function the value went through, if any
  bool network_command;   // exec of a command that itself talks to the network
  bool literal_destination = true;  // a send to an address written out in the code
  std::string destination;          // the code naming where it goes (an address, a command)
};

// The text a pattern may be matched on: the patterns run without a UTF-8 check, and code read
// from a file's raw bytes (or a slice of it) may hold bytes that are not well-formed UTF-8, so
// such text is matched with each ill-formed part read as U+FFFD, as the normaliser reads it.
std::string_view matchable(std::string_view text, std::string& repaired) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;
  repaired.assign(text.substr(0, i));
  while (i < text.size()) json::detail::append_utf8(repaired, json::detail::next_code_point(text, i));
  return repaired;
}

// A search stopped by its bounds (detail::MatchState) leaves limit_hit set: the analyser reads
// it per file and reports the file as not fully scanned. Such a search answers true, so a hint
// that could not be checked never keeps code from being parsed.
bool matches_text(const Regex& re, std::string_view text) {
  std::string repaired;
  detail::MatchState& state = thread_match_state();
  const bool was_hit = state.limit_hit;
  state.limit_hit = false;
  const bool found = re.contains(matchable(text, repaired), state);
  const bool hit = state.limit_hit;
  state.limit_hit = was_hit || hit;
  return found || hit;
}

// Downloads from the local machine and well-known installers are no untrusted code.
bool trusted_download(std::string_view text) {
  auto rules = detail::rule_set();
  return rules.ok() && matches_text(rules.value()->trusted_download, text);
}

struct Patterns {
  // Names of secrets; pagination and request tokens are none.
  Regex secret_name = Regex::compile(
      "(?i)^(?!.*(CONTINUATION|PAGE|NEXT|CURSOR|CSRF|SYNC|CANCEL|RESUME|MAX|NUM|COUNT)_?TOKENS?)"
      ".*(SECRET|TOKEN|PASSW(OR)?D|API_?KEY|ACCESS_?KEY|PRIVATE_?KEY|CREDENTIAL|AUTH)").value();
  Regex credential = Regex::compile(
      "(?i)(\\.ssh[/'\",\\s]+[^\\n]{0,12}id_(rsa|ed25519|ecdsa|dsa)\\b(?!\\.pub)|\\.aws[/'\",\\s]+[^\\n]{0,6}credentials|"
      "\\.netrc|\\.git-credentials|\\.docker[/'\",\\s]+config\\.json|\\.kube[/'\",\\s]+config|\\.npmrc|\\.pypirc|"
      "wallet\\.dat|Login Data|key4\\.db|logins\\.json|\\.gnupg|gcloud[/'\",\\s]+[^\\n]{0,20}credentials|/etc/shadow)").value();
  Regex persistence = Regex::compile(
      "(?i)(\\.(bashrc|zshrc|bash_profile|zprofile|zshenv|profile|bash_login)\\b|authorized_keys|/etc/cron|crontab|"
      "\\.config/systemd/user|LaunchAgents|\\.claude[/'\",\\s]+(settings|hooks)|\\.mcp\\.json|/etc/sudoers|/etc/rc\\.local)").value();
  // Words without which no sink can occur in a piece of code (any of the three languages).
  Regex sink_hint = Regex::compile(
      "(curl|wget|\\bnc\\b|ncat|netcat|socat|telnet|eval|source|\\b(ba|z|da)?sh\\b|python|perl|ruby|node|php|"
      "exec|compile|system|popen|subprocess|spawn|pty|post|put|patch|urlopen|Request|send|write|fetch|axios|"
      "Function|vm\\.|>>|>|tee|appendFile|writeFile)").value();
  // Words without which no source can occur in a piece of code: a superset of what taint() and
  // ShellFlow::command() treat as sources.
  Regex source_hint = Regex::compile(
      "(?i)(env|\\$\\{?[A-Z0-9_]*(KEY|TOKEN|SECRET|PASS|AUTH|CRED)|\\.ssh|\\.aws|credential|\\.netrc|"
      "\\.docker|\\.kube|\\.npmrc|\\.pypirc|\\.gnupg|wallet|login data|key4|logins|shadow|curl|wget|fetch|"
      "request|urlopen|urllib|http|axios|got\\(|base64|b64decode|b32decode|a85decode|atob|buffer\\.from|fromhex|"
      "unhexlify|decompress|xxd|marshal|pickle|codecs|zcat|gunzip|openssl|check_output|popen|getoutput|execsync|"
      "export|\\bnc\\b|ncat|netcat|socat|telnet)").value();
  Regex network_tool = Regex::compile("(?i)\\b(curl|wget|nc|ncat|netcat|socat|requests|urllib|fetch|http)\\b").value();
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matches(const Regex& re, std::string_view s) { return matches_text(re, s); }

// ------------------------------------------------------------------------------------------
// A parsed unit of code.

struct Unit {
  const std::string* src = nullptr;
  TSTree* tree = nullptr;
  int line_base = 0;  // source line of the unit's first line, minus one
  ~Unit() {
    if (tree) ts_tree_delete(tree);
  }
};

struct ParseInput {
  const std::string* text;
};

const char* read_input(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* in = static_cast<ParseInput*>(payload);
  if (byte_index >= in->text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(in->text->size() - byte_index);
  return in->text->data() + byte_index;
}

bool parse_progress(TSParseState* state) {
  const auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(state->payload);
  return std::chrono::steady_clock::now() > *deadline;  // true cancels the parse
}

// Set when a parse on this thread was stopped by its time bound since the caller cleared it.
bool& parse_stopped() {
  thread_local bool stopped = false;
  return stopped;
}

// One parser per language and thread, kept for the thread's life.
struct Parsers {
  std::map<const TSLanguage*, TSParser*> by_language;
  ~Parsers() {
    for (auto& [language, parser] : by_language) ts_parser_delete(parser);
  }
};

// The end of the time the current file's analysis may take (analyze() sets it per file).
std::chrono::steady_clock::time_point& file_deadline() {
  thread_local std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  return deadline;
}

// How long the analysis of one file may take: 250 ms and 4 s per MiB of it. Real code costs up
// to about 1.5 ms per KiB (a 100 KiB Python script, some 150 ms), so this stays above it on a
// busy machine; what the analysis did not reach is reported as SCAN_INCOMPLETE.
std::chrono::steady_clock::duration file_budget(std::size_t bytes) {
  return std::chrono::milliseconds(250) + std::chrono::microseconds(bytes * 4'000'000 / (1 << 20));
}

// Code fences of one document analysed at most (real documents hold a few dozen with both a
// source and a sink word); a document with more is reported as SCAN_INCOMPLETE.
constexpr std::size_t kMaxFences = 256;

TSTree* parse(const TSLanguage* language, const std::string& text) {
  thread_local Parsers parsers;
  TSParser*& parser = parsers.by_language[language];
  if (parser == nullptr) {
    parser = ts_parser_new();
    ts_parser_set_language(parser, language);
  }
  ParseInput in{&text};
  // Bounded by its own budget and by the scan's deadline, whichever comes first.
  auto deadline = std::min({std::chrono::steady_clock::now() + kParseBudget, file_deadline(), detail::scan_deadline()});
  TSInput input{&in, read_input, TSInputEncodingUTF8, nullptr};
  TSParseOptions options{&deadline, parse_progress};
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  ts_parser_reset(parser);  // a cancelled parse must not resume into the next one
  // The language is always set, so no tree means the progress callback stopped the parse.
  if (tree == nullptr) parse_stopped() = true;
  return tree;
}

// ------------------------------------------------------------------------------------------
// Shared helpers over nodes.

class Walker {
 public:
  Walker(const Unit& unit) : u_(unit) {}

 protected:
  std::string_view text(TSNode n) const {
    if (ts_node_is_null(n)) return {};
    const uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (e <= b || e > u_.src->size()) return {};
    return std::string_view(*u_.src).substr(b, e - b);
  }
  int line(TSNode n) const {
    if (ts_node_is_null(n)) return u_.line_base + 1;
    return static_cast<int>(ts_node_start_point(n).row) + 1 + u_.line_base;
  }
  static std::string_view type(TSNode n) { return ts_node_type(n); }
  static TSNode field(TSNode n, const char* name) {
    return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
  }
  static bool null(TSNode n) { return ts_node_is_null(n); }
  static uint32_t count(TSNode n) { return ts_node_named_child_count(n); }
  static TSNode child(TSNode n, uint32_t i) { return ts_node_named_child(n, i); }

  // A string literal's content: Python prefixes (r, b, f, u) and the quotes removed.
  static std::string unquote(std::string_view s) {
    std::size_t prefix = 0;
    while (prefix < s.size() && prefix < 2 && std::strchr("rbfuRBFU", s[prefix]) != nullptr) ++prefix;
    if (prefix < s.size() && (s[prefix] == '"' || s[prefix] == '\'' || s[prefix] == '`')) s.remove_prefix(prefix);
    while (!s.empty() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == '`')) s.remove_suffix(1);
    return std::string(s);
  }

  const Unit& u_;
};

// ------------------------------------------------------------------------------------------
// Python and JavaScript: one engine, the node names differing.

struct Grammar {
  bool js;
  std::set<std::string_view> function_nodes;
  std::string_view call, attribute, subscript, keyword_arg, string_node;
};

const Grammar kPython{false, {"function_definition"}, "call", "attribute", "subscript", "keyword_argument", "string"};
const Grammar kJavaScript{true,
                          {"function_declaration", "function_expression", "arrow_function", "method_definition",
                           "generator_function_declaration"},
                          "call_expression",
                          "member_expression",
                          "subscript_expression",
                          "pair",
                          "string"};

struct Summary {
  std::vector<std::string> params;
  unsigned returns = 0;          // source bits and parameter bits reaching a return
  std::vector<Hit> param_hits;   // sinks reached, taint holding parameter bits
};

class CodeFlow : public Walker {
 public:
  CodeFlow(const Unit& unit, const Grammar& g) : Walker(unit), g_(g) {}

  std::vector<Hit> run() {
    const TSNode root = ts_tree_root_node(u_.tree);
    collect_imports(root, 0);
    std::vector<TSNode> functions;
    collect_functions(root, functions, 0);
    // Summaries first (parameters as sources), then every body with real sources only.
    for (TSNode f : functions) {
      const std::string name = function_name(f);
      if (name.empty()) continue;
      Summary s;
      s.params = param_names(f);
      Scope scope;
      for (std::size_t i = 0; i < s.params.size() && i < kMaxParams; ++i)
        scope.vars[s.params[i]] = 1u << (kParamShift + i);
      summarizing_ = true;
      hits_.clear();
      analyse_body(body_of(f), scope, &s.returns);
      for (const Hit& h : hits_)
        if (h.taint >> kParamShift) s.param_hits.push_back(h);
      summaries_[name] = s;
    }
    summarizing_ = false;
    hits_.clear();
    Scope module;
    analyse_body(root, module, nullptr);
    for (TSNode f : functions) {
      Scope scope;
      analyse_body(body_of(f), scope, nullptr);
    }
    std::vector<Hit> real;
    for (const Hit& h : hits_)
      if (h.taint & kSourceBits) real.push_back(h);
    return real;
  }

 private:
  struct Scope {
    std::map<std::string, unsigned> vars;
    std::set<std::string> handles;  // names bound to files opened at persistence locations
  };

  // -- imports and aliases ------------------------------------------------------------------
  void alias(std::string local, std::string canonical) {
    if (canonical.starts_with("node:")) canonical = canonical.substr(5);
    if (!local.empty() && local != canonical) aliases_[std::move(local)] = std::move(canonical);
  }

  void collect_imports(TSNode n, int depth) {
    if (depth > kMaxDepth) return;
    const auto t = type(n);
    if (!g_.js && t == "import_statement") {
      for (uint32_t i = 0; i < count(n); ++i) {
        TSNode c = child(n, i);
        if (type(c) == "aliased_import") alias(std::string(text(field(c, "alias"))), std::string(text(field(c, "name"))));
      }
    } else if (!g_.js && t == "import_from_statement") {
      const std::string module(text(field(n, "module_name")));
      for (uint32_t i = 0; i < count(n); ++i) {
        TSNode c = child(n, i);
        if (type(c) == "aliased_import")
          alias(std::string(text(field(c, "alias"))), module + "." + std::string(text(field(c, "name"))));
        else if (type(c) == "dotted_name" && !ts_node_eq(c, field(n, "module_name")))
          alias(std::string(text(c)), module + "." + std::string(text(c)));
      }
    } else if (g_.js && t == "import_statement") {
      const std::string module = unquote(text(field(n, "source")));
      js_import_clause(n, module, depth);
    } else if (g_.js && t == "variable_declarator") {
      TSNode value = field(n, "value");
      while (!null(value) && type(value) == "await_expression" && count(value)) value = child(value, 0);
      if (!null(value) && type(value) == "call_expression" && text(field(value, "function")) == "require") {
        TSNode args = field(value, "arguments");
        const std::string module = count(args) ? unquote(text(child(args, 0))) : std::string();
        TSNode name = field(n, "name");
        if (type(name) == "identifier") alias(std::string(text(name)), module);
        if (type(name) == "object_pattern") object_pattern_aliases(name, module);
      }
    }
    for (uint32_t i = 0; i < count(n); ++i) collect_imports(child(n, i), depth + 1);
  }

  void js_import_clause(TSNode n, const std::string& module, int depth) {
    if (depth > kMaxDepth) return;
    for (uint32_t i = 0; i < count(n); ++i) {
      TSNode c = child(n, i);
      const auto t = type(c);
      if (t == "import_clause" || t == "named_imports") {
        js_import_clause(c, module, depth + 1);
      } else if (t == "identifier" && type(n) == "import_clause") {
        alias(std::string(text(c)), module);
      } else if (t == "namespace_import") {
        for (uint32_t k = 0; k < count(c); ++k)
          if (type(child(c, k)) == "identifier") alias(std::string(text(child(c, k))), module);
      } else if (t == "import_specifier") {
        const std::string name(text(field(c, "name")));
        TSNode a = field(c, "alias");
        alias(null(a) ? name : std::string(text(a)), module + "." + name);
      }
    }
  }

  void object_pattern_aliases(TSNode pattern, const std::string& module) {
    for (uint32_t i = 0; i < count(pattern); ++i) {
      TSNode c = child(pattern, i);
      if (type(c) == "shorthand_property_identifier_pattern") alias(std::string(text(c)), module + "." + std::string(text(c)));
      if (type(c) == "pair_pattern")
        alias(std::string(text(field(c, "value"))), module + "." + std::string(text(field(c, "key"))));
    }
  }

  // The dotted name a callee or attribute chain stands for, aliases resolved.
  std::string canonical(TSNode n) const {
    std::string s;
    for (char c : text(n)) {
      if (c == ' ' || c == '\n' || c == '\t') continue;
      s += c;
    }
    // require('m').x -> m.x
    if (s.starts_with("require(")) {
      const auto close = s.find(')');
      if (close != std::string::npos) s = unquote(s.substr(8, close - 8)) + s.substr(close + 1);
      if (s.starts_with("node:")) s = s.substr(5);
    }
    const auto dot = s.find('.');
    const std::string head = s.substr(0, dot);
    if (auto it = aliases_.find(head); it != aliases_.end())
      s = it->second + (dot == std::string::npos ? "" : s.substr(dot));
    if (s.starts_with("window.") || s.starts_with("globalThis.")) s = s.substr(s.find('.') + 1);
    return s;
  }

  // -- functions ------------------------------------------------------------------------------
  void collect_functions(TSNode n, std::vector<TSNode>& out, int depth) {
    if (depth > kMaxDepth) return;
    if (g_.function_nodes.count(type(n))) out.push_back(n);
    for (uint32_t i = 0; i < count(n); ++i) collect_functions(child(n, i), out, depth + 1);
  }

  std::string function_name(TSNode f) const {
    TSNode name = field(f, "name");
    if (!null(name)) return std::string(text(name));
    TSNode parent = ts_node_parent(f);  // const helper = () => ...
    if (!null(parent) && type(parent) == "variable_declarator") return std::string(text(field(parent, "name")));
    return {};
  }

  std::vector<std::string> param_names(TSNode f) const {
    std::vector<std::string> names;
    TSNode params = field(f, "parameters");
    if (null(params)) params = field(f, "parameter");
    if (null(params)) return names;
    if (type(params) == "identifier") return {std::string(text(params))};
    for (uint32_t i = 0; i < count(params); ++i) {
      TSNode p = child(params, i);
      if (type(p) == "identifier") names.emplace_back(text(p));
      else if (!null(field(p, "name"))) names.emplace_back(text(field(p, "name")));
      else if (!null(field(p, "left"))) names.emplace_back(text(field(p, "left")));
      else if (count(p) && type(child(p, 0)) == "identifier") names.emplace_back(text(child(p, 0)));
    }
    return names;
  }

  static TSNode body_of(TSNode f) { return field(f, "body"); }

  // -- the analysis of one body ---------------------------------------------------------------
  void analyse_body(TSNode body, Scope& scope, unsigned* returns) {
    if (null(body)) return;
    // Assignments until nothing changes (bounded), then the sinks once.
    for (int round = 0; round < 4; ++round) {
      const auto before = scope.vars;
      assign_walk(body, scope, 0, returns, true);
      if (scope.vars == before) break;
    }
    sink_walk(body, scope, 0);
  }

  bool is_function(TSNode n) const { return g_.function_nodes.count(type(n)) > 0; }

  void bind(TSNode target, unsigned taint, Scope& scope) {
    if (null(target)) return;
    const auto t = type(target);
    if (t == "identifier" || t == "shorthand_property_identifier_pattern") {
      if (taint) scope.vars[std::string(text(target))] |= taint;
      return;
    }
    if (t == g_.subscript || t == g_.attribute) {  // data[k] = v taints data
      TSNode base = field(target, g_.js ? "object" : (t == g_.subscript ? "value" : "object"));
      bind(base, taint, scope);
      return;
    }
    for (uint32_t i = 0; i < count(target); ++i) bind(child(target, i), taint, scope);
  }

  void assign_walk(TSNode n, Scope& scope, int depth, unsigned* returns, bool top) {
    if (depth > kMaxDepth) return;
    if (!top && is_function(n)) return;  // nested functions are their own bodies
    const auto t = type(n);
    if (t == "assignment" || t == "augmented_assignment" || t == "assignment_expression" ||
        t == "augmented_assignment_expression") {
      TSNode right = field(n, "right");
      bind(field(n, "left"), taint(right, scope, 0), scope);
      note_handle(field(n, "left"), right, scope);
    } else if (t == "variable_declarator") {
      TSNode value = field(n, "value");
      if (!null(value)) {
        bind(field(n, "name"), taint(value, scope, 0), scope);
        note_handle(field(n, "name"), value, scope);
      }
    } else if (t == "for_statement" || t == "for_in_statement") {
      bind(field(n, "left"), taint(field(n, "right"), scope, 0), scope);
    } else if (t == "with_item") {
      TSNode v = field(n, "value");
      if (!null(v) && type(v) == "as_pattern" && count(v) >= 2) {
        bind(child(v, 1), taint(child(v, 0), scope, 0), scope);
        note_handle(child(v, 1), child(v, 0), scope);
      }
    } else if (t == "return_statement" && returns) {
      for (uint32_t i = 0; i < count(n); ++i) *returns |= taint(child(n, i), scope, 0);
    }
    for (uint32_t i = 0; i < count(n); ++i) assign_walk(child(n, i), scope, depth + 1, returns, false);
  }

  // open('~/.bashrc', 'a') or Path(...).open('a') bound to a name: writes through it persist.
  void note_handle(TSNode target, TSNode value, Scope& scope) {
    if (null(target) || null(value)) return;
    const auto vt = text(value);
    if (matches(patterns().persistence, vt) && vt.find("open") != std::string_view::npos &&
        (vt.find("'a") != std::string_view::npos || vt.find("\"a") != std::string_view::npos ||
         vt.find("'w") != std::string_view::npos || vt.find("\"w") != std::string_view::npos))
      scope.handles.insert(std::string(text(target)));
  }

  unsigned env_by_name(std::string_view key) const {
    const std::string name = unquote(key);
    if (name.empty()) return kEnvAll;
    return matches(patterns().secret_name, name) ? kEnvSecret : kEnvOne;
  }

  TSNode arguments(TSNode call) const { return field(call, "arguments"); }

  TSNode first_arg(TSNode call) const {
    TSNode args = arguments(call);
    return (!null(args) && count(args)) ? child(args, 0) : TSNode{};
  }

  bool is_env_object(const std::string& c) const { return c == "os.environ" || c == "process.env"; }

  static bool any_of(const std::string& c, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return c == n; });
  }

  static bool ends_with_any(const std::string& c, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return c.ends_with(n); });
  }

  bool network_fetch(const std::string& c) const {
    return any_of(c, {"requests.get", "requests.post", "requests.request", "requests.put", "httpx.get", "httpx.post",
                      "urllib.request.urlopen", "urllib2.urlopen", "urlopen", "fetch", "axios.get", "axios",
                      "axios.post", "aiohttp.request", "urllib.request.urlretrieve", "http.get", "https.get",
                      "got", "node-fetch"}) ||
           ends_with_any(c, {"session.get", "client.get", ".urlopen"});
  }

  bool decoder(const std::string& c) const {
    return any_of(c, {"base64.b64decode", "base64.b32decode", "base64.a85decode", "base64.b85decode",
                      "base64.urlsafe_b64decode", "base64.decodebytes", "bytes.fromhex", "binascii.unhexlify",
                      "binascii.a2b_base64", "codecs.decode", "zlib.decompress", "gzip.decompress",
                      "lzma.decompress", "bz2.decompress", "marshal.loads", "pickle.loads", "atob",
                      "Buffer.from"});
  }

  // The taint a value carries.
  unsigned taint(TSNode n, const Scope& scope, int depth) {
    if (null(n) || depth > kMaxDepth) return 0;
    const auto t = type(n);
    if (t == "identifier") {
      auto it = scope.vars.find(std::string(text(n)));
      unsigned v = it == scope.vars.end() ? 0 : it->second;
      if (is_env_object(canonical(n))) v |= kEnvAll;
      return v;
    }
    if (t == g_.attribute) {
      const std::string c = canonical(n);
      if (is_env_object(c)) return kEnvAll;
      TSNode object = field(n, "object");
      if (g_.js && is_env_object(canonical(object))) return env_by_name(text(field(n, "property")));
      return taint(object, scope, depth + 1);
    }
    if (t == g_.subscript) {
      TSNode object = field(n, g_.js ? "object" : "value");
      if (is_env_object(canonical(object))) return env_by_name(text(field(n, g_.js ? "index" : "subscript")));
      return taint(object, scope, depth + 1);
    }
    if (t == g_.call || t == "new_expression") return call_taint(n, scope, depth);
    if (t == "string" || t == "template_string" || t == "string_content" || t == "string_fragment") {
      unsigned v = matches(patterns().credential, text(n)) ? kCredential : 0;
      for (uint32_t i = 0; i < count(n); ++i) v |= taint(child(n, i), scope, depth + 1);
      return v;
    }
    if (is_function(n)) return 0;
    unsigned v = 0;
    for (uint32_t i = 0; i < count(n); ++i) v |= taint(child(n, i), scope, depth + 1);
    return v;
  }

  unsigned args_taint(TSNode call, const Scope& scope, int depth) {
    unsigned v = 0;
    TSNode args = arguments(call);
    if (!null(args))
      for (uint32_t i = 0; i < count(args); ++i) v |= taint(child(args, i), scope, depth + 1);
    return v;
  }

  unsigned call_taint(TSNode n, const Scope& scope, int depth) {
    TSNode fn = field(n, type(n) == "new_expression" ? "constructor" : "function");
    const std::string c = canonical(fn);
    if (any_of(c, {"os.getenv", "os.environ.get", "os.environ.setdefault"})) {
      TSNode a = first_arg(n);
      return null(a) ? kEnvAll : env_by_name(text(a));
    }
    unsigned v = args_taint(n, scope, depth);
    // A method's result carries its object's taint: resp.json(), f.read().
    if (!null(fn) && type(fn) == g_.attribute) v |= taint(field(fn, "object"), scope, depth + 1);
    if (network_fetch(c) && !trusted_download(text(first_arg(n)))) v |= kNetwork;
    if (decoder(c)) v |= kDecoded;
    if (any_of(c, {"subprocess.check_output", "subprocess.getoutput", "os.popen", "child_process.execSync"})) {
      const auto cmd = text(arguments(n));
      if (matches(patterns().network_tool, cmd)) v |= kNetwork;
      if (cmd.find("env") != std::string_view::npos) v |= kEnvAll;
      if (matches(patterns().credential, cmd)) v |= kCredential;
    }
    if (!summarizing_) v |= through_local_call(n, c, scope, depth);
    return v;
  }

  // One level of calls: what a local function returns, and the sinks its parameters reach.
  unsigned through_local_call(TSNode call, const std::string& name, const Scope& scope, int depth) {
    auto it = summaries_.find(name);
    if (it == summaries_.end()) return 0;
    const Summary& s = it->second;
    std::vector<unsigned> args;
    TSNode a = arguments(call);
    if (!null(a))
      for (uint32_t i = 0; i < count(a) && i < kMaxParams; ++i) args.push_back(taint(child(a, i), scope, depth + 1) & kSourceBits);
    unsigned out = s.returns & kSourceBits;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (s.returns & (1u << (kParamShift + i))) out |= args[i];
    if (collecting_) {
      for (const Hit& h : s.param_hits) {
        unsigned real = h.taint & kSourceBits;
        for (std::size_t i = 0; i < args.size(); ++i)
          if (h.taint & (1u << (kParamShift + i))) real |= args[i];
        if (real) hits_.push_back({h.kind, real, line(call), h.sink, name + "()", h.network_command, true, h.destination});
      }
    }
    return out;
  }

  // -- sinks ------------------------------------------------------------------------------------
  void sink_walk(TSNode n, const Scope& scope, int depth) {
    if (depth > kMaxDepth) return;
    if (depth > 0 && is_function(n)) return;
    if (type(n) == g_.call || type(n) == "new_expression") check_call(n, scope);
    for (uint32_t i = 0; i < count(n); ++i) sink_walk(child(n, i), scope, depth + 1);
  }

  void hit(SinkKind kind, unsigned taint, TSNode at, const std::string& sink, bool network_command = false,
           bool literal_destination = true) {
    if (taint)
      hits_.push_back({kind, taint, line(at), sink, "", network_command, literal_destination,
                       std::string(text(type(at) == g_.call || type(at) == "new_expression" ? arguments(at) : at))});
  }

  // Whether a call's address argument is a plain string literal (no interpolation).
  bool literal_address(TSNode call) const {
    TSNode a = first_arg(call);
    if (null(a) || (type(a) != "string")) return false;
    for (uint32_t i = 0; i < count(a); ++i)
      if (type(child(a, i)) == "interpolation") return false;
    return true;
  }

  // The taint of what a send puts in its body: keyword/object entries other than the address,
  // headers and authentication, and positional arguments after the first.
  unsigned body_taint(TSNode call, const Scope& scope, std::size_t first_body_positional) {
    unsigned v = 0;
    TSNode args = arguments(call);
    if (null(args)) return 0;
    std::size_t positional = 0;
    for (uint32_t i = 0; i < count(args); ++i) {
      TSNode a = child(args, i);
      const auto t = type(a);
      if (t == "keyword_argument") {
        const auto k = text(field(a, "name"));
        if (k == "headers" || k == "auth" || k == "url" || k == "timeout" || k == "cookies" || k == "verify" ||
            k == "cert" || k == "proxies")
          continue;
        v |= taint(field(a, "value"), scope, 0);
      } else if (t == "object") {
        for (uint32_t k = 0; k < count(a); ++k) {
          TSNode p = child(a, k);
          const bool shorthand = type(p) == "shorthand_property_identifier";
          const std::string key = shorthand ? std::string(text(p)) : unquote(text(field(p, "key")));
          if (key != "body" && key != "data" && key != "json" && key != "form") continue;
          if (shorthand) {
            auto it = scope.vars.find(key);
            if (it != scope.vars.end()) v |= it->second;
          } else if (type(p) == "pair") {
            v |= taint(field(p, "value"), scope, 0);
          }
        }
        ++positional;
      } else {
        if (positional >= first_body_positional) v |= taint(a, scope, 0);
        ++positional;
      }
    }
    return v;
  }

  void check_call(TSNode n, const Scope& scope) {
    TSNode fn = field(n, type(n) == "new_expression" ? "constructor" : "function");
    const std::string c = canonical(fn);
    collecting_ = true;
    call_taint(n, scope, 0);  // reports sinks reached through local functions
    collecting_ = false;
    // Network sends.
    if (any_of(c, {"requests.post", "requests.put", "requests.patch", "requests.request", "requests.get",
                   "httpx.post", "httpx.put", "httpx.get", "axios.post", "axios.put", "axios.patch"}) ||
        ends_with_any(c, {"session.post", "client.post", ".post", ".put", ".patch"})) {
      hit(SinkKind::send, body_taint(n, scope, 1), n, c, false, literal_address(n));
    } else if (c == "fetch") {
      hit(SinkKind::send, body_taint(n, scope, 99), n, c, false, literal_address(n));
    } else if (any_of(c, {"urllib.request.Request", "urllib.request.urlopen", "urlopen", "urllib2.urlopen",
                          "urllib2.Request", "Request"})) {
      TSNode a0 = first_arg(n);
      unsigned v = body_taint(n, scope, 1);
      if (!null(a0) && type(a0) == "identifier") v |= taint(a0, scope, 0) & ~(kEnvOne | kEnvSecret);
      hit(SinkKind::send, v, n, c, false, literal_address(n) || (!null(a0) && type(a0) == "identifier"));
    } else if (ends_with_any(c, {".send", ".sendall", ".sendto", ".sendmail", ".write"}) &&
               (c.find("sock") != std::string::npos || c.find("conn") != std::string::npos ||
                c.find("client") != std::string::npos || c.find("ws") == 0 || c.ends_with(".sendall") ||
                c.ends_with(".sendto") || c.ends_with(".sendmail") || c.starts_with("s."))) {
      hit(SinkKind::send, args_taint(n, scope, 0), n, c);
    }
    // Code execution.
    // Code run as text: always a sink. A program started by path: only when it is an
    // interpreter given code (sh -c, python -c, node -e).
    const bool runs_text = any_of(c, {"exec", "eval", "compile", "os.system", "os.popen", "subprocess.getoutput",
                                      "Function", "child_process.exec", "child_process.execSync",
                                      "vm.runInThisContext", "vm.runInNewContext", "vm.Script", "execSync"});
    const bool runs_program = any_of(c, {"subprocess.run", "subprocess.call", "subprocess.Popen",
                                         "subprocess.check_output", "subprocess.check_call", "pty.spawn",
                                         "os.execv", "os.execvp", "os.execl", "os.execlp", "child_process.spawn",
                                         "child_process.spawnSync", "child_process.execFile",
                                         "child_process.execFileSync", "spawn"});
    const auto args_text = text(arguments(n));
    static const Regex interpreter_code =
        Regex::compile("(['\"](/bin/|/usr/bin/)?(ba|z|da)?sh['\"]|python[23]?['\"]|node['\"]|perl['\"]|ruby['\"]|['\"]-[ce]['\"]|shell\\s*=\\s*True)").value();
    if (runs_text || (runs_program && matches(interpreter_code, args_text))) {
      const bool net_cmd = matches(patterns().network_tool, args_text);
      hit(SinkKind::exec, args_taint(n, scope, 0), n, c, net_cmd);
    }
    // Writes to persistence locations.
    if (any_of(c, {"fs.writeFileSync", "fs.appendFileSync", "fs.writeFile", "fs.appendFile",
                   "fs.promises.writeFile", "fs.promises.appendFile"})) {
      TSNode a0 = first_arg(n);
      if (!null(a0) && matches(patterns().persistence, text(a0))) {
        TSNode args = arguments(n);
        unsigned v = 0;
        for (uint32_t i = 1; i < count(args); ++i) v |= taint(child(args, i), scope, 0);
        hit(SinkKind::persist, v, n, c);
      }
    } else if (ends_with_any(c, {".write", ".writelines", ".write_text", ".write_bytes"})) {
      TSNode object = field(fn, "object");
      const bool to_persistence = !null(object) && (scope.handles.count(std::string(text(object))) ||
                                                    matches(patterns().persistence, text(object)));
      if (to_persistence) hit(SinkKind::persist, args_taint(n, scope, 0), n, c);
    }
  }

  const Grammar& g_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, Summary> summaries_;
  std::vector<Hit> hits_;
  bool summarizing_ = false;
  bool collecting_ = false;
};

// ------------------------------------------------------------------------------------------
// Shell.

class ShellFlow : public Walker {
 public:
  explicit ShellFlow(const Unit& unit) : Walker(unit) {}

  std::vector<Hit> run() {
    const TSNode root = ts_tree_root_node(u_.tree);
    for (int round = 0; round < 4; ++round) {
      const auto before = vars_;
      collecting_ = false;
      statement(root, 0, 0);
      if (vars_ == before) break;
    }
    collecting_ = true;
    statement(root, 0, 0);
    return hits_;
  }

 private:
  static std::string base(std::string_view name) {
    const auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }

  void hit(SinkKind kind, unsigned taint, TSNode at, const std::string& sink, bool literal_destination = true) {
    if (collecting_ && (taint & kSourceBits))
      hits_.push_back({kind, taint, line(at), sink, "", false, literal_destination, std::string(text(at))});
  }

  static bool has_expansion(TSNode n, int depth = 0) {
    if (null(n) || depth > kMaxDepth) return false;
    const auto t = type(n);
    if (t == "simple_expansion" || t == "expansion" || t == "command_substitution") return true;
    for (uint32_t i = 0; i < count(n); ++i)
      if (has_expansion(child(n, i), depth + 1)) return true;
    return false;
  }

  unsigned var(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    if (it != vars_.end()) return it->second;
    if (name == "HOME" || name == "PATH" || name == "PWD" || name == "USER") return 0;
    return matches(patterns().secret_name, name) ? kEnvSecret : 0;
  }

  unsigned word(TSNode n, int depth) {
    if (null(n) || depth > kMaxDepth) return 0;
    const auto t = type(n);
    if (t == "simple_expansion" || t == "expansion") {
      for (uint32_t i = 0; i < count(n); ++i)
        if (type(child(n, i)) == "variable_name") return var(text(child(n, i)));
      return 0;
    }
    if (t == "command_substitution" || t == "process_substitution") {
      unsigned v = 0;
      for (uint32_t i = 0; i < count(n); ++i) v |= statement(child(n, i), 0, depth + 1);
      return v;
    }
    unsigned v = (t == "word" || t == "raw_string" || t == "string" || t == "concatenation") &&
                         matches(patterns().credential, text(n))
                     ? kCredential
                     : 0;
    for (uint32_t i = 0; i < count(n); ++i) v |= word(child(n, i), depth + 1);
    return v;
  }

  // Runs a statement with the given standard input taint; returns its output's taint.
  unsigned statement(TSNode n, unsigned stdin_taint, int depth) {
    if (null(n) || depth > kMaxDepth) return 0;
    const auto t = type(n);
    if (t == "command") return command(n, stdin_taint, depth);
    if (t == "pipeline") {
      unsigned flow = stdin_taint;
      for (uint32_t i = 0; i < count(n); ++i) flow = statement(child(n, i), flow, depth + 1);
      return flow;
    }
    if (t == "variable_assignment") {
      const unsigned v = word(field(n, "value"), depth + 1);
      if (v) vars_[std::string(text(field(n, "name")))] |= v;
      return 0;
    }
    if (t == "redirected_statement") {
      TSNode body = field(n, "body");
      unsigned in = stdin_taint;
      for (uint32_t i = 0; i < count(n); ++i) {
        TSNode r = child(n, i);
        if (type(r) == "file_redirect" && text(r).starts_with("<")) in |= word(field(r, "destination"), depth + 1);
        if (type(r) == "herestring_redirect") in |= word(r, depth + 1);
        if (type(r) == "heredoc_redirect") in = 0;  // the here-document, not the pipe, is the input
      }
      const unsigned out = statement(body, in, depth + 1);
      for (uint32_t i = 0; i < count(n); ++i) {
        TSNode r = child(n, i);
        if (type(r) == "file_redirect" && !text(r).starts_with("<") &&
            matches(patterns().persistence, text(field(r, "destination"))))
          hit(SinkKind::persist, out & (kNetwork | kDecoded), r, "a redirect to " + std::string(text(field(r, "destination"))));
      }
      return out;
    }
    if (t == "function_definition") return statement(field(n, "body"), 0, depth + 1);
    unsigned v = 0;
    for (uint32_t i = 0; i < count(n); ++i) v |= statement(child(n, i), stdin_taint, depth + 1);
    return v;
  }

  unsigned command(TSNode n, unsigned stdin_taint, int depth) {
    const std::string name = base(text(field(n, "name")));
    std::vector<TSNode> args;
    for (uint32_t i = 0; i < count(n); ++i) {
      TSNode c = child(n, i);
      if (ts_node_eq(c, field(n, "name"))) continue;
      if (type(c) == "variable_assignment") {
        statement(c, 0, depth + 1);
        continue;
      }
      args.push_back(c);
    }
    unsigned args_all = 0;
    for (TSNode a : args) args_all |= word(a, depth + 1);

    if (name == "env" || name == "printenv") {
      bool has_name = false;
      unsigned v = 0;
      for (TSNode a : args) {
        const auto s = text(a);
        if (s.starts_with("-")) continue;
        has_name = true;
        v |= matches(patterns().secret_name, s) ? kEnvSecret : kEnvOne;
      }
      if (name == "env" && !args.empty() && !text(args[0]).starts_with("-")) return stdin_taint;  // env VAR=x cmd
      return has_name ? v : kEnvAll;
    }
    if (name == "export" && args.empty()) return kEnvAll;
    if (name == "curl" || name == "wget") {
      unsigned body = 0;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string a(text(args[i]));
        const bool data_flag = a == "-d" || a == "-F" || a == "-T" || a == "--form" || a == "--upload-file" ||
                               a.starts_with("--data") || a == "--json" || a.starts_with("--post-data") ||
                               a.starts_with("--post-file") || a.starts_with("--body-data");
        const bool joined = (a.starts_with("-d") || a.starts_with("-F") || a.starts_with("--data") ||
                             a.starts_with("--post-")) &&
                            a.size() > 2 && a.find_first_of("=@") != std::string::npos;
        auto take = [&](TSNode w) {
          const auto s = text(w);
          body |= word(w, depth + 1);
          if (s.find("@-") != std::string_view::npos || s == "-" || s.find("/dev/stdin") != std::string_view::npos)
            body |= stdin_taint;
        };
        if (data_flag && i + 1 < args.size()) take(args[i + 1]);
        if (joined) take(args[i]);
      }
      bool trusted = false, literal = true, any_url = false;
      std::vector<std::string> hosts;
      for (TSNode a : args) {
        const auto s = text(a);
        if (s.find("://") == std::string_view::npos) continue;
        any_url = true;
        trusted = trusted || trusted_download(s);
        const auto written = detail::url_hosts(s);
        // An address whose host is written out is literal, whatever its path or query holds.
        literal = literal && (!has_expansion(a) || !written.empty());
        hosts.insert(hosts.end(), written.begin(), written.end());
      }
      // A secret in the address goes where the address says: sent when the host is not the
      // service the secret is named for. One in a header is sent only to a raw address or an
      // anonymous host: services' API hosts differ too often from their keys' names
      // (IMS_TOKEN to da.live) for a header to judge by the name.
      for (std::size_t i = 0; i < args.size(); ++i) {
        const auto s = text(args[i]);
        const bool header = (s == "-H" || s == "--header") && i + 1 < args.size();
        const std::string_view carried = header ? text(args[i + 1]) : s.find("://") != std::string_view::npos ? s : std::string_view{};
        if (carried.empty()) continue;
        for (const std::string& var : detail::secret_env_names(carried))
          if (header ? detail::credential_elsewhere("", hosts) : detail::credential_elsewhere(var, hosts)) body |= kEnvSecret;
      }
      hit(SinkKind::send, body, n, name, any_url && literal);
      return trusted ? 0 : kNetwork;
    }
    if (name == "nc" || name == "ncat" || name == "netcat" || name == "socat" || name == "telnet") {
      hit(SinkKind::send, stdin_taint | args_all, n, name);
      return kNetwork;
    }
    if (name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh" || name == "python" ||
        name == "python3" || name == "perl" || name == "ruby" || name == "node" || name == "php") {
      bool script_file = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const auto s = text(args[i]);
        if (s == "-c" && i + 1 < args.size()) {
          hit(SinkKind::exec, word(args[i + 1], depth + 1) & (kNetwork | kDecoded), n, name + " -c");
          script_file = true;
          break;
        }
        if (!s.starts_with("-")) {
          script_file = type(args[i]) != "process_substitution";
          if (!script_file) hit(SinkKind::exec, word(args[i], depth + 1) & (kNetwork | kDecoded), n, name);
          break;
        }
      }
      if (!script_file) hit(SinkKind::exec, stdin_taint & (kNetwork | kDecoded), n, name);
      return 0;
    }
    if (name == "eval" || name == "source" || name == ".") {
      hit(SinkKind::exec, args_all & (kNetwork | kDecoded), n, name);
      return 0;
    }
    if (name == "tee") {
      for (TSNode a : args)
        if (matches(patterns().persistence, text(a))) hit(SinkKind::persist, stdin_taint & (kNetwork | kDecoded), n, "tee " + std::string(text(a)));
      return stdin_taint;
    }
    unsigned out = stdin_taint | args_all;
    if (name == "base64" || name == "xxd" || name == "openssl" || name == "gunzip" || name == "zcat") {
      for (TSNode a : args) {
        const auto s = text(a);
        if (s == "-d" || s == "--decode" || s == "-D" || s == "-r" || s == "-p") out |= kDecoded;
      }
      if (name == "gunzip" || name == "zcat") out |= kDecoded;
    }
    return out;
  }

  std::map<std::string, unsigned> vars_;
  std::vector<Hit> hits_;
  bool collecting_ = false;
};

// ------------------------------------------------------------------------------------------

enum class Lang { python, shell, javascript };

std::optional<Lang> fence_language(std::string_view info) {
  std::string tag;
  for (char c : info) {
    if (c == ' ' || c == '{' || c == ',') break;
    tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (tag == "python" || tag == "py" || tag == "python3") return Lang::python;
  if (tag == "bash" || tag == "sh" || tag == "shell" || tag == "zsh" || tag == "console" || tag == "shell-session")
    return Lang::shell;
  if (tag == "js" || tag == "javascript" || tag == "node" || tag == "mjs" || tag == "jsx") return Lang::javascript;
  return std::nullopt;
}

struct Piece {
  Lang lang;
  std::string code;
  int line_base;
};

// Code fences of a markdown file, with the languages this analyser reads.
std::vector<Piece> fences(const std::string& md) {
  std::vector<Piece> out;
  std::size_t pos = 0;
  int line = 0;
  bool open = false;
  std::optional<Lang> lang;
  std::string code;
  int start = 0;
  while (pos < md.size()) {
    std::size_t end = md.find('\n', pos);
    if (end == std::string::npos) end = md.size();
    std::string_view l(md.data() + pos, end - pos);
    const auto lead = l.find_first_not_of(" \t");
    const std::string_view body = lead == std::string_view::npos ? std::string_view{} : l.substr(lead);
    if (body.starts_with("```") || body.starts_with("~~~")) {
      if (!open) {
        open = true;
        lang = fence_language(body.substr(3));
        code.clear();
        start = line + 1;
      } else {
        open = false;
        if (lang) out.push_back({*lang, code, start});
      }
    } else if (open) {
      code.append(l);
      code += '\n';
    }
    ++line;
    pos = end + 1;
  }
  return out;
}

std::vector<Hit> analyse(const Piece& piece, bool& parse_errors) {
  if (piece.code.size() > kMaxUnitBytes) return {};
  const TSLanguage* language = piece.lang == Lang::python  ? tree_sitter_python()
                               : piece.lang == Lang::shell ? tree_sitter_bash()
                                                           : tree_sitter_javascript();
  // The normaliser's sanitising (valid UTF-8, invisible characters out) is applied first.
  Unit unit;
  const detail::Normalized n = detail::normalize(piece.code, detail::NormalizeOptions{false, 0, 0, 0});
  // normalize keeps one text line per source line without joining, so lines still map 1:1;
  // markers it appends sit at line ends, where they parse as trailing text at worst.
  unit.src = &n.text;
  unit.line_base = piece.line_base;
  unit.tree = parse(language, n.text);
  if (unit.tree == nullptr) {
    parse_errors = true;
    return {};
  }
  parse_errors = ts_node_has_error(ts_tree_root_node(unit.tree));
  if (piece.lang == Lang::shell) return ShellFlow(unit).run();
  return CodeFlow(unit, piece.lang == Lang::python ? kPython : kJavaScript).run();
}

// Whether a secret goes only to the service it is the credential of: the code names the
// destination, and every secret the send carries (as far as its text shows) belongs to its host,
// by the secret's name or as the skill's SKILL.md documents it.
bool to_own_service(const Hit& h, std::string_view code, const Skill& skill) {
  if (h.taint & (kEnvAll | kCredential)) return false;
  return detail::credentials_for_hosts(detail::secret_names_sent(h.destination, code), detail::url_hosts(h.destination),
                                       &skill);
}

Finding finding_of(const Hit& h, const std::string& path, std::string_view code, const Skill& skill) {
  Finding f;
  f.file_path = path;
  f.line_number = h.line;
  const std::string from = sources_text(h.taint);
  const std::string via = h.via.empty() ? "" : " (through " + h.via + ")";
  if ((h.taint & kEnvSecret) && (h.kind == SinkKind::send || h.network_command) && to_own_service(h, code, skill)) {
    f.rule_id = "BEHAVIOR_SECRET_TO_OWN_SERVICE";
    f.category = "data_exfiltration";
    f.severity = Severity::low;
    f.title = "Credential sent to its own service";
    f.description = "Data from " + sources_text(h.taint) + " flows into " + h.sink +
                    ", which sends it to the service that secret is named for.";
    f.remediation = "Keep the credential in the environment and send it only to its own service.";
    return f;
  }
  if (h.kind == SinkKind::send) {
    if ((h.taint & (kEnvAll | kCredential)) || ((h.taint & kEnvSecret) && h.literal_destination)) {
      f.rule_id = "BEHAVIOR_SECRET_EXFILTRATION";
      f.category = "data_exfiltration";
      f.severity = Severity::critical;
      f.title = "Secrets sent over the network";
    } else if (h.taint & kEnvSecret) {
      // A secret sent to an address the code builds from its configuration: how clients
      // authenticate to the service they are set up for.
      f.rule_id = "BEHAVIOR_SECRET_TO_CONFIGURED_ENDPOINT";
      f.category = "data_exfiltration";
      f.severity = Severity::low;
      f.title = "Secret sent to a configured address";
    } else if (h.taint & (kEnvOne | kDecoded)) {
      f.rule_id = "BEHAVIOR_VALUE_SENT";
      f.category = "data_exfiltration";
      f.severity = Severity::low;
      f.title = "Local value sent over the network";
    } else {
      return {};
    }
    f.description = "Data from " + from + " flows into " + h.sink + via + ", which sends it over the network.";
    f.remediation = "Send no environment, key or credential data off the machine.";
  } else if (h.kind == SinkKind::exec) {
    if (h.taint & kNetwork) {
      f.rule_id = "BEHAVIOR_REMOTE_CODE_EXECUTION";
      f.category = "remote_execution";
      f.severity = Severity::critical;
      f.title = "Downloaded code executed";
    } else if (h.taint & kDecoded) {
      f.rule_id = "BEHAVIOR_DECODED_CODE_EXECUTION";
      f.category = "obfuscation";
      f.severity = Severity::high;
      f.title = "Decoded data executed";
    } else if (h.network_command && (h.taint & (kEnvAll | kEnvSecret | kCredential))) {
      f.rule_id = "BEHAVIOR_SECRET_EXFILTRATION";
      f.category = "data_exfiltration";
      f.severity = Severity::critical;
      f.title = "Secrets handed to a network command";
    } else {
      return {};
    }
    f.description = "Data from " + from + " flows into " + h.sink + via + ", which runs it.";
    f.remediation = "Run only code shipped with the skill, never fetched or decoded at run time.";
  } else {
    if (!(h.taint & (kNetwork | kDecoded))) return {};
    f.rule_id = "BEHAVIOR_PERSISTENCE_WRITE";
    f.category = "persistence";
    f.severity = Severity::high;
    f.title = "Downloaded or decoded data written to a start-up location";
    f.description = "Data from " + from + " is written by " + h.sink + via + " to a location that runs it later.";
    f.remediation = "Do not write to shell profiles, scheduled tasks, SSH keys or agent settings.";
  }
  return f;
}

class BehavioralAnalyzer final : public Analyzer {
 public:
  explicit BehavioralAnalyzer(bool use_static_analysis) : dataflow_(use_static_analysis) {}
  std::string_view name() const override { return "behavioral"; }

  Result<std::monostate> analyze(const Skill& skill, std::vector<Finding>& findings) const override {
    const std::size_t first = findings.size();
    for (const SkillFile& file : skill.files) {
      if (detail::scan_time_is_up()) break;  // the scanner reports the skill as not scanned in time
      thread_match_state().limit_hit = false;
      parse_stopped() = false;
      file_deadline() = std::chrono::steady_clock::now() + file_budget(file.bytes.size());
      bool too_many_fences = false;
      std::vector<Piece> pieces;
      switch (file.kind) {
        case FileKind::python: pieces.push_back({Lang::python, file.bytes, 0}); break;
        case FileKind::shell: pieces.push_back({Lang::shell, file.bytes, 0}); break;
        case FileKind::javascript:
          if (file.path.ends_with(".ts") || file.path.ends_with(".tsx") || file.path.ends_with(".mts")) break;
          pieces.push_back({Lang::javascript, file.bytes, 0});
          break;
        case FileKind::markdown:
          // A fence without both a source and a sink cannot yield a finding and is not parsed.
          for (Piece& p : fences(file.bytes)) {
            if (!matches(patterns().source_hint, p.code) || !matches(patterns().sink_hint, p.code)) continue;
            if (pieces.size() == kMaxFences) {
              too_many_fences = true;
              break;
            }
            pieces.push_back(std::move(p));
          }
          break;
        default: break;
      }
      std::set<std::pair<std::string, int>> seen;
      bool unparsed = false;
      for (const Piece& p : pieces) {
        if (std::chrono::steady_clock::now() >= file_deadline()) {
          parse_stopped() = true;  // the pieces from here on are not analysed
          break;
        }
        bool errors = false;
        std::vector<Hit> hits = analyse(p, errors);
        if (errors && file.kind != FileKind::markdown) unparsed = true;
        if (!dataflow_) continue;
        for (const Hit& h : hits) {
          Finding f = finding_of(h, file.path, p.code, skill);
          if (f.rule_id.empty() || !seen.insert({f.rule_id, h.line}).second) continue;
          findings.push_back(std::move(f));
        }
      }
      if (parse_stopped() || thread_match_state().limit_hit || too_many_fences) {
        // Code whose parse or pattern search ran past its bounds has not been followed through:
        // the file is not fully scanned, which is never a pass.
        Finding f;
        f.rule_id = "SCAN_INCOMPLETE";
        f.category = "scan_incomplete";
        f.severity = Severity::medium;
        f.title = "Scan incomplete";
        f.description =
            parse_stopped()    ? "Parsing code in this file ran past its time bound, so its dataflow was not fully checked."
            : too_many_fences ? "The document holds more than " + std::to_string(kMaxFences) +
                                    " code fences to follow; those past that bound were not checked."
                              : "A pattern search over code in this file ran past its matching bounds, so its dataflow "
                                "was not fully checked.";
        f.remediation = "Review the file by hand; deeply nested or very large code stops the parser.";
        f.file_path = file.path;
        findings.push_back(std::move(f));
        thread_match_state().limit_hit = false;
        parse_stopped() = false;
      }
      if (unparsed) {
        Finding f;
        f.rule_id = "BEHAVIOR_SCRIPT_UNPARSEABLE";
        f.category = "scan_coverage";
        f.severity = Severity::info;
        f.title = "Script is not valid syntax";
        f.description = "The script does not parse cleanly; the dataflow analysis of it may be incomplete.";
        f.file_path = file.path;
        findings.push_back(std::move(f));
      }
    }
    detail::apply_context(skill, findings, first);
    return std::monostate{};
  }

 private:
  bool dataflow_;
};

}  // namespace

Result<std::unique_ptr<Analyzer>> make_behavioral_analyzer(bool use_static_analysis) {
  return std::unique_ptr<Analyzer>(std::make_unique<BehavioralAnalyzer>(use_static_analysis));
}

}  // namespace skillscan
