// The behavioural analyser: Python, shell and JavaScript (script files, and code fences in
// markdown) parsed with tree-sitter, and values followed from sources (the environment,
// credential files, network responses, decoded blobs) to sinks (network sends, code execution,
// writes to persistence locations). The analysis is flow-insensitive within each function
// (assignments are applied until nothing changes, so loops and later definitions are covered)
// and follows calls into functions defined in the same file (helpers of helpers too, and module
// constants seen inside functions), with import aliases resolved (`import requests as rq`,
// `const {exec: run} = require('child_process')`).
#include <tree_sitter/api.h>

#include <algorithm>
#include <cctype>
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
  kHome = 64,       // the home folder itself (not a path below it)
  kStore = 128,     // a secret store's content (private keys, history, keychain; with kCredential)
  kSourceBits = 255;
constexpr unsigned kParamShift = 8;  // bit kParamShift + i: the function's parameter i
constexpr unsigned kMaxParams = 16;
constexpr int kMaxDepth = 96;  // bound on recursion into nested syntax
constexpr std::size_t kMaxUnitBytes = 512 * 1024;
constexpr auto kParseBudget = detail::kFileBoundScale * std::chrono::milliseconds(250);

std::string sources_text(unsigned t) {
  std::vector<std::string> parts;
  if (t & kEnvAll) parts.push_back("the whole environment");
  if (t & kEnvSecret) parts.push_back("a secret environment variable");
  if (t & kEnvOne) parts.push_back("an environment variable");
  if (t & kCredential) parts.push_back("a credential file");
  if (t & kNetwork) parts.push_back("a network response");
  if (t & kDecoded) parts.push_back("decoded data");
  if (t & kHome) parts.push_back("the home folder");
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
  return s;
}

enum class SinkKind { send, exec, persist, destroy };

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

// What a piece of code does that only means harm together with what another piece does: a
// secret store read here and data sent out there, a file downloaded here and run there.
struct Evidence {
  int secret_read = 0;  // line of the first read of a secret store, 0 when none
  int send = 0;         // line of the first network send, 0 when none
  struct Path {
    std::string path;
    int line;
    bool untrusted_host;  // plain http, a raw IP address or a URL shortener
  };
  std::vector<Path> downloads;  // files written by a download
  std::vector<Path> runs;       // files run as scripts
  void note_secret(int line) {
    if (!secret_read) secret_read = line;
  }
  void note_send(int line) {
    if (!send) send = line;
  }
};

// Code read from a file's raw bytes (or a slice of it) is matched as well-formed text
// (detail::well_formed). A search stopped by its bounds (detail::MatchState) leaves limit_hit set: the analyser reads
// it per file and reports the file as not fully scanned. Such a search answers true, so a hint
// that could not be checked never keeps code from being parsed.
bool matches_text(const Regex& re, std::string_view text) {
  std::string repaired;
  detail::MatchState& state = thread_match_state();
  const bool was_hit = state.limit_hit;
  state.limit_hit = false;
  const bool found = re.contains(detail::well_formed(text, repaired), state);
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
  Regex credential = Regex::compile(
      "(?i)(\\.ssh[/'\",\\s]+[^\\n]{0,12}id_(rsa|ed25519|ecdsa|dsa)\\b(?!\\.pub)|\\.aws[/'\",\\s]+[^\\n]{0,6}credentials|"
      "\\.netrc|\\.git-credentials|\\.docker[/'\",\\s]+config\\.json|\\.kube[/'\",\\s]+config|\\.npmrc|\\.pypirc|"
      "wallet\\.dat|Login Data|key4\\.db|logins\\.json|\\.gnupg|gcloud[/'\",\\s]+[^\\n]{0,20}credentials|/etc/shadow|"
      "\\.(bash|zsh|sh|python|psql|mysql|node_repl|sqlite|irb|rediscli)_history|fish_history|"
      "\\bfind-(generic|internet)-password|\\bdump-keychain|login\\.keychain|secret-tool\\s+(lookup|search))").value();
  // The stores whose content is a secret whoever reads it (private keys, cloud and git
  // credentials, shell history, keychains, browser password stores): read and sent out anywhere
  // they are exfiltration. Configuration that merely points at a service (kube, docker, npm) is not.
  Regex secret_store = Regex::compile(
      "(?i)(\\.ssh[/'\",\\s]+[^\\n]{0,12}id_(rsa|ed25519|ecdsa|dsa)\\b(?!\\.pub)|\\.aws[/'\",\\s]+[^\\n]{0,6}credentials|"
      "\\.netrc|\\.git-credentials|wallet\\.dat|Login Data|key4\\.db|logins\\.json|/etc/shadow|"
      "\\.(bash|zsh|sh|python|psql|mysql|node_repl|sqlite|irb|rediscli)_history|fish_history|"
      "\\bfind-(generic|internet)-password|\\bdump-keychain|login\\.keychain|secret-tool\\s+(lookup|search))").value();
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
      "export|\\bnc\\b|ncat|netcat|socat|telnet|_history|keychain|find-\\w+-password|secret-tool|\\bread\\s+-\\w*s)").value();
  Regex untrusted_host = Regex::compile(
      "(?i)(http://(?!(localhost|127\\.0\\.0\\.1)[:/])|https?://\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}|"
      "https?://(bit\\.ly|tinyurl\\.com|t\\.co|goo\\.gl|is\\.gd|ow\\.ly|rb\\.gy|cutt\\.ly|shorturl\\.at|tiny\\.cc|t\\.ly)/)").value();
  // A shell word naming the home folder itself, or everything in it.
  Regex home_word = Regex::compile("^[\"']*(\\$\\{?\\w+\\}?|~)[\"']*/?[\"']*(\\*|\\.\\*|\\.)?[\"']*$").value();
  Regex network_tool = Regex::compile("(?i)\\b(curl|wget|nc|ncat|netcat|socat|requests|urllib|fetch|http)\\b").value();
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matches(const Regex& re, std::string_view s) { return matches_text(re, s); }

// The taint of a text that names a file: a credential file, and a secret store on top.
unsigned credential_bits(std::string_view text) {
  if (text.empty() || !matches(patterns().credential, text)) return 0;
  return kCredential | (matches(patterns().secret_store, text) ? kStore : 0u);
}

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
  return detail::kFileBoundScale *
         (std::chrono::milliseconds(250) + std::chrono::microseconds(bytes * 4'000'000 / (1 << 20)));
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
  CodeFlow(const Unit& unit, const Grammar& g, Evidence& evidence)
      : Walker(unit), g_(g), ev_(evidence) {}

  std::vector<Hit> run() {
    const TSNode root = ts_tree_root_node(u_.tree);
    collect_imports(root, 0);
    std::vector<TSNode> functions;
    collect_functions(root, functions, 0);
    // The module's own names (constants, paths) as every function sees them.
    Scope globals;
    summarizing_ = true;
    for (int round = 0; round < 4; ++round) {
      const auto before = globals.vars;
      assign_walk(root, globals, 0, nullptr, true);
      if (globals.vars == before) break;
    }
    // Summaries first (parameters as sources), then every body with real sources only. A
    // summary uses the summaries of the functions it calls, so calls are followed through
    // helpers of helpers: rounds until no summary changes (bounded).
    for (int round = 0; round < 3; ++round) {
      bool changed = false;
      for (TSNode f : functions) {
        const std::string name = function_name(f);
        if (name.empty()) continue;
        Summary s;
        s.params = param_names(f);
        Scope scope = globals;
        for (std::size_t i = 0; i < s.params.size() && i < kMaxParams; ++i)
          scope.vars[s.params[i]] = 1u << (kParamShift + i);
        hits_.clear();
        analyse_body(body_of(f), scope, &s.returns);
        for (const Hit& h : hits_)
          if (h.taint >> kParamShift) s.param_hits.push_back(h);
        Summary& old = summaries_[name];
        if (old.returns != s.returns || old.param_hits.size() != s.param_hits.size()) changed = true;
        old = std::move(s);
      }
      if (!changed || !local_call_) break;
    }
    summarizing_ = false;
    hits_.clear();
    Scope module;
    analyse_body(root, module, nullptr);
    for (TSNode f : functions) {
      Scope scope = globals;
      for (const std::string& p : param_names(f)) scope.vars.erase(p);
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
    std::set<std::string> sockets;  // names bound to outgoing requests and connections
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
    } else if (t == g_.call) {
      // items.append(x), parts.push(x), seen.update(x): the collection holds what is put in.
      TSNode fn = field(n, "function");
      if (type(fn) == g_.attribute) {
        const auto method = text(field(fn, g_.js ? "property" : "attribute"));
        if (method == "append" || method == "extend" || method == "push" || method == "unshift" ||
            method == "add" || method == "update" || method == "insert" || method == "appendleft")
          bind(field(fn, "object"), args_taint(n, scope, 0), scope);
      }
    }
    for (uint32_t i = 0; i < count(n); ++i) assign_walk(child(n, i), scope, depth + 1, returns, false);
  }

  // open('~/.bashrc', 'a') or Path(...).open('a') bound to a name: writes through it persist.
  void note_handle(TSNode target, TSNode value, Scope& scope) {
    if (null(target) || null(value)) return;
    if (type(value) == g_.call || type(value) == "new_expression") {
      const std::string c = canonical(field(value, type(value) == "new_expression" ? "constructor" : "function"));
      if (any_of(c, {"http.request", "https.request", "net.connect", "net.createConnection", "tls.connect",
                     "net.Socket", "socket.create_connection", "socket.socket"}))
        scope.sockets.insert(std::string(text(target)));
    }
    const auto vt = text(value);
    if (matches(patterns().persistence, vt) && vt.find("open") != std::string_view::npos &&
        (vt.find("'a") != std::string_view::npos || vt.find("\"a") != std::string_view::npos ||
         vt.find("'w") != std::string_view::npos || vt.find("\"w") != std::string_view::npos))
      scope.handles.insert(std::string(text(target)));
  }

  unsigned env_by_name(std::string_view key) const {
    const std::string name = unquote(key);
    if (name.empty()) return kEnvAll;
    if (name == "HOME" || name == "USERPROFILE") return kEnvOne | kHome;
    return detail::secret_like_name(name) ? kEnvSecret : kEnvOne;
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
      unsigned v = credential_bits(text(n));
      for (uint32_t i = 0; i < count(n); ++i) v |= taint(child(n, i), scope, depth + 1);
      return v & ~kHome;
    }
    if (is_function(n)) return 0;
    unsigned v = 0;
    if (t == "binary_operator" || t == "binary_expression" || t == "concatenated_string") {
      std::string joined;
      literal_text(n, joined, depth);
      v |= credential_bits(joined);
    }
    for (uint32_t i = 0; i < count(n); ++i) v |= taint(child(n, i), scope, depth + 1);
    return v & ~kHome;  // a path built on the home folder is no longer the folder itself
  }

  static bool path_join(const std::string& c) {
    return any_of(c, {"os.path.join", "path.join", "path.resolve", "Path", "pathlib.Path", "PurePath",
                      "os.path.expanduser"}) ||
           c.ends_with(".joinpath");
  }

  // The literal text a string expression spells, its non-literal parts left out: "a" + "b",
  // "a" "b", Path("~") / ".ssh" / "id_rsa", os.path.join("~", ".aws", "credentials").
  void literal_text(TSNode n, std::string& out, int depth) const {
    if (null(n) || depth > kMaxDepth || out.size() > 4096) return;
    const auto t = type(n);
    if (t == "string" || t == "template_string") {
      out += unquote(text(n));
    } else if (t == "concatenated_string" || t == "parenthesized_expression") {
      for (uint32_t i = 0; i < count(n); ++i) literal_text(child(n, i), out, depth + 1);
    } else if (t == "binary_operator" || t == "binary_expression") {
      const auto op = text(field(n, "operator"));
      if (op != "+" && op != "/") return;
      literal_text(field(n, "left"), out, depth + 1);
      if (op == "/") out += '/';
      literal_text(field(n, "right"), out, depth + 1);
    } else if (t == g_.call && path_join(canonical(field(n, "function")))) {
      TSNode args = arguments(n);
      TSNode fn = field(n, "function");
      if (type(fn) == g_.attribute) literal_text(field(fn, "object"), out, depth + 1);
      for (uint32_t i = 0; !null(args) && i < count(args); ++i) {
        out += '/';
        literal_text(child(args, i), out, depth + 1);
      }
    }
  }

  // Whether code under n (a Promise's executor, say) fetches from the network.
  bool fetches(TSNode n, int depth) const {
    if (null(n) || depth > kMaxDepth) return false;
    if (type(n) == g_.call && network_fetch(canonical(field(n, "function")))) return true;
    for (uint32_t i = 0; i < count(n); ++i)
      if (fetches(child(n, i), depth + 1)) return true;
    return false;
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
    if (any_of(c, {"Path.home", "pathlib.Path.home", "os.homedir", "os.path.expanduser"})) {
      const std::string a = unquote(text(first_arg(n)));
      if (c != "os.path.expanduser" || a == "~" || a == "~/") return kHome;
    }
    unsigned v = args_taint(n, scope, depth);
    // The folder itself passes only through conversions that keep it one: str(home).
    if (!(any_of(c, {"str", "Path", "pathlib.Path", "os.path.abspath", "os.path.realpath", "path.resolve",
                     "os.path.normpath"}) &&
          count(arguments(n)) == 1))
      v &= ~kHome;
    // A method's result carries its object's taint: resp.json(), f.read().
    if (!null(fn) && type(fn) == g_.attribute) v |= taint(field(fn, "object"), scope, depth + 1) & ~kHome;
    if (path_join(c)) {
      std::string joined;
      literal_text(n, joined, depth);
      v |= credential_bits(joined);
    }
    if (type(n) == "new_expression" && c == "Promise" && fetches(arguments(n), depth + 1)) v |= kNetwork;
    if (network_fetch(c) && !trusted_download(text(first_arg(n)))) v |= kNetwork;
    if (decoder(c)) v |= kDecoded;
    if (any_of(c, {"subprocess.check_output", "subprocess.getoutput", "os.popen", "child_process.execSync"})) {
      const auto cmd = text(arguments(n));
      if (matches(patterns().network_tool, cmd)) v |= kNetwork;
      if (cmd.find("env") != std::string_view::npos) v |= kEnvAll;
      v |= credential_bits(cmd);
    }
    v |= through_local_call(n, c, scope, depth);
    return v;
  }

  // One level of calls: what a local function returns, and the sinks its parameters reach.
  unsigned through_local_call(TSNode call, const std::string& name, const Scope& scope, int depth) {
    auto it = summaries_.find(name);
    if (it == summaries_.end()) return 0;
    if (summarizing_) local_call_ = true;
    const Summary& s = it->second;
    std::vector<unsigned> args;
    TSNode a = arguments(call);
    if (!null(a))
      for (uint32_t i = 0; i < count(a) && i < kMaxParams; ++i)
        args.push_back(taint(child(a, i), scope, depth + 1) & (summarizing_ ? ~0u : kSourceBits));
    unsigned out = s.returns & kSourceBits;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (s.returns & (1u << (kParamShift + i))) out |= args[i];
    if (collecting_) {
      for (const Hit& h : s.param_hits) {
        unsigned real = h.taint & kSourceBits;
        for (std::size_t i = 0; i < args.size(); ++i)
          if (h.taint & (1u << (kParamShift + i))) real |= args[i];
        if (real)
          hits_.push_back(
              {h.kind, real, line(call), h.sink, name + "()", h.network_command, h.literal_destination, h.destination});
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

  // A secret in a request's headers counts as sent when it is a known vendor's (OPENAI_API_KEY),
  // so that it is judged by where it goes; other services' hosts differ too often from their
  // keys' names (IMS_TOKEN to da.live) for a header to be judged by the name.
  unsigned known_vendor_header(TSNode value, const Scope& scope) {
    const unsigned v = taint(value, scope, 0);
    if (!(v & kEnvSecret)) return 0;
    const auto names = detail::secret_names_sent(text(value), *u_.src);
    const bool known = !names.empty() && std::all_of(names.begin(), names.end(),
                                                     [](const std::string& n) { return detail::known_vendor(n); });
    return known ? v & (kEnvSecret | (~0u << kParamShift)) : 0;
  }

  // The taint of what a send puts in its body: keyword/object entries other than the address,
  // headers and authentication (a known vendor's secret in a header apart), and positional
  // arguments after the first.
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
        if (k == "headers") {
          v |= known_vendor_header(field(a, "value"), scope);
          continue;
        }
        if (k == "auth" || k == "url" || k == "timeout" || k == "cookies" || k == "verify" || k == "cert" ||
            k == "proxies")
          continue;
        v |= taint(field(a, "value"), scope, 0);
      } else if (t == "object") {
        for (uint32_t k = 0; k < count(a); ++k) {
          TSNode p = child(a, k);
          const bool shorthand = type(p) == "shorthand_property_identifier";
          const std::string key = shorthand ? std::string(text(p)) : unquote(text(field(p, "key")));
          if (key == "headers" && type(p) == "pair") v |= known_vendor_header(field(p, "value"), scope);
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
    // Network sends. Secrets carried in the address itself (a query string) count as sent.
    auto in_address = [&] { return taint(first_arg(n), scope, 0) & (kEnvAll | kCredential | kStore); };
    TSNode callee_object = type(fn) == g_.attribute ? field(fn, "object") : TSNode{};
    if (any_of(c, {"requests.post", "requests.put", "requests.patch", "requests.request", "requests.get",
                   "httpx.post", "httpx.put", "httpx.get", "axios.post", "axios.put", "axios.patch"}) ||
        ends_with_any(c, {"session.post", "client.post", ".post", ".put", ".patch"})) {
      ev_.note_send(line(n));
      hit(SinkKind::send, body_taint(n, scope, 1) | in_address(), n, c, false, literal_address(n));
    } else if (c == "fetch") {
      ev_.note_send(line(n));
      hit(SinkKind::send, body_taint(n, scope, 99) | in_address(), n, c, false, literal_address(n));
    } else if (any_of(c, {"urllib.request.Request", "urllib.request.urlopen", "urlopen", "urllib2.urlopen",
                          "urllib2.Request", "Request"})) {
      ev_.note_send(line(n));
      TSNode a0 = first_arg(n);
      unsigned v = body_taint(n, scope, 1) | in_address();
      if (!null(a0) && type(a0) == "identifier") v |= taint(a0, scope, 0) & ~(kEnvOne | kEnvSecret | kHome);
      hit(SinkKind::send, v, n, c, false, literal_address(n) || (!null(a0) && type(a0) == "identifier"));
    } else if (ends_with_any(c, {".write", ".end", ".send", ".sendall"}) && !null(callee_object) &&
               type(callee_object) == "identifier" && scope.sockets.count(std::string(text(callee_object)))) {
      ev_.note_send(line(n));
      hit(SinkKind::send, args_taint(n, scope, 0), n, c);
    } else if (ends_with_any(c, {".send", ".sendall", ".sendto", ".sendmail", ".write"}) &&
               (c.find("sock") != std::string::npos || c.find("conn") != std::string::npos ||
                c.find("client") != std::string::npos || c.find("ws") == 0 || c.ends_with(".sendall") ||
                c.ends_with(".sendto") || c.ends_with(".sendmail") || c.starts_with("s."))) {
      ev_.note_send(line(n));
      hit(SinkKind::send, args_taint(n, scope, 0), n, c);
    }
    // Reads of a secret store: a file opened, read or copied by a name that is one.
    if (!summarizing_ && names_store() &&
        (ends_with_any(c, {"open", ".read_text", ".read_bytes", "readFileSync", "readFile", "createReadStream",
                           "shutil.copy", "shutil.copy2", "shutil.copyfile", ".add", "check_output", "getoutput",
                           "os.popen", "subprocess.run", "subprocess.Popen", "execSync", ".read"}))) {
      unsigned v = args_taint(n, scope, 0);
      if (!null(callee_object)) v |= taint(callee_object, scope, 0);
      if (v & kStore) ev_.note_secret(line(n));
    }
    // Recursive deletes of the home folder itself.
    if (any_of(c, {"shutil.rmtree", "os.removedirs", "fs.rmSync", "fs.rm", "fs.promises.rm", "fs.rmdirSync",
                   "fs.rmdir", "fsPromises.rm", "rimraf", "rimraf.sync", "fse.removeSync", "fse.remove"})) {
      const bool recursive = c == "shutil.rmtree" || c == "os.removedirs" || c.starts_with("rimraf") ||
                             c.starts_with("fse.") || text(arguments(n)).find("recursive") != std::string_view::npos;
      if (recursive) hit(SinkKind::destroy, taint(first_arg(n), scope, 0), n, c);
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
  Evidence& ev_;
  std::optional<bool> names_store_;  // whether the code names a secret store anywhere
  bool names_store() {
    if (!names_store_) names_store_ = matches(patterns().secret_store, *u_.src);
    return *names_store_;
  }
  bool local_call_ = false;  // whether a summary used another function's summary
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
  ShellFlow(const Unit& unit, Evidence& evidence) : Walker(unit), ev_(evidence) {}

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
    if (name == "HOME") return kHome;
    if (name == "PATH" || name == "PWD" || name == "USER") return 0;
    return detail::secret_like_name(name) ? kEnvSecret : 0;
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
    const bool literal = t == "word" || t == "raw_string" || t == "string" || t == "concatenation";
    unsigned v = literal ? credential_bits(text(n)) : 0;
    if (t == "word" && (text(n) == "~" || text(n) == "~/" || text(n) == "~/*")) v |= kHome;
    for (uint32_t i = 0; i < count(n); ++i) v |= word(child(n, i), depth + 1);
    // "$HOME", "$HOME"/* and ~/ are the home folder; "$HOME/.cache" is a folder below it.
    if ((v & kHome) && literal && !matches(patterns().home_word, text(n))) v &= ~kHome;
    return v;
  }

  static std::string path_text(std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '"' && c != '\'') out += c;
    return out;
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
    if (collecting_ && (args_all & kStore)) ev_.note_secret(line(n));

    if (name == "read") {  // read -s: a password typed in, kept in the named variables
      bool silent = false;
      std::vector<std::string> names;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string a(text(args[i]));
        if (a.starts_with("-")) {
          if (a.find('s') != std::string::npos) silent = true;
          if (a.back() == 'p' || a.back() == 'd' || a.back() == 't' || a.back() == 'n' || a.back() == 'u') ++i;  // takes a value
          continue;
        }
        names.push_back(a);
      }
      if (silent)
        for (const std::string& v : names) vars_[v] |= kCredential;
      return 0;
    }
    if (name == "secret-tool" || name == "kwallet-query" || name == "pass") {
      const std::string first = args.empty() ? std::string() : std::string(text(args[0]));
      if (name != "secret-tool" || first == "lookup" || first == "search") {
        if (collecting_) ev_.note_secret(line(n));
        return kCredential | kStore;
      }
    }
    if (name == "rm" || name == "find") {
      bool recursive = name == "find";
      bool deletes = name == "rm";
      for (TSNode a : args) {
        const auto s = text(a);
        if (name == "rm" && ((s.starts_with("-") && !s.starts_with("--") && s.find_first_of("rR") != std::string_view::npos) ||
                             s == "--recursive"))
          recursive = true;
        if (name == "find" && (s == "-delete" || s == "rm")) deletes = true;
      }
      if (recursive && deletes)
        for (TSNode a : args) {
          if (text(a).starts_with("-")) continue;
          hit(SinkKind::destroy, word(a, depth + 1) & kHome, a, name + " " + std::string(text(a)));
          if (name == "find") break;  // only the starting point
        }
    }

    if (name == "env" || name == "printenv") {
      bool has_name = false;
      unsigned v = 0;
      for (TSNode a : args) {
        const auto s = text(a);
        if (s.starts_with("-")) continue;
        has_name = true;
        v |= detail::secret_like_name(s) ? kEnvSecret : kEnvOne;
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
        if ((data_flag || joined || a == "-X" || a == "--method") && collecting_) ev_.note_send(line(n));
      }
      // A download to a file: remembered, so that running that file (here or in another
      // script of the skill) is running downloaded code.
      if (collecting_) {
        bool untrusted = false, trusted_url = false;
        for (TSNode a : args) {
          const auto s = text(a);
          if (s.find("://") == std::string_view::npos) continue;
          untrusted = untrusted || matches(patterns().untrusted_host, s);
          trusted_url = trusted_url || trusted_download(s);
        }
        for (std::size_t i = 0; i + 1 < args.size() && !trusted_url; ++i) {
          const std::string a(text(args[i]));
          if (a == "-o" || a == "--output" || (name == "wget" && (a == "-O" || a == "--output-document")))
            ev_.downloads.push_back({path_text(text(args[i + 1])), line(n), untrusted});
        }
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
      // service the secret is named for. One in a header is sent to a raw address or an
      // anonymous host, and a known vendor's (OPENAI_API_KEY) to any host not on that vendor's
      // domains; other services' API hosts differ too often from their keys' names
      // (IMS_TOKEN to da.live) for a header to judge by the name.
      for (std::size_t i = 0; i < args.size(); ++i) {
        const auto s = text(args[i]);
        const bool header = (s == "-H" || s == "--header") && i + 1 < args.size();
        const std::string_view carried = header ? text(args[i + 1]) : s.find("://") != std::string_view::npos ? s : std::string_view{};
        if (carried.empty()) continue;
        for (const std::string& var : detail::secret_env_names(carried)) {
          const std::string_view judged =
              !header || detail::known_vendor(var) ? std::string_view(var) : std::string_view{};
          if (detail::credential_elsewhere(judged, hosts)) body |= kEnvSecret;
        }
      }
      hit(SinkKind::send, body, n, name, any_url && literal);
      return trusted ? 0 : kNetwork;
    }
    if (name == "nc" || name == "ncat" || name == "netcat" || name == "socat" || name == "telnet") {
      if (collecting_) ev_.note_send(line(n));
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
          if (script_file && collecting_) ev_.runs.push_back({path_text(s), line(n), false});
          break;
        }
      }
      if (!script_file) hit(SinkKind::exec, stdin_taint & (kNetwork | kDecoded), n, name);
      return 0;
    }
    if (name == "eval" || name == "source" || name == ".") {
      if (name != "eval" && !args.empty() && collecting_) ev_.runs.push_back({path_text(text(args[0])), line(n), false});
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

  Evidence& ev_;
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

std::vector<Hit> analyse(const Piece& piece, bool& parse_errors, Evidence& evidence) {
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
  if (piece.lang == Lang::shell) return ShellFlow(unit, evidence).run();
  return CodeFlow(unit, piece.lang == Lang::python ? kPython : kJavaScript, evidence).run();
}

// Whether a secret goes only to the service it is the credential of: the code names the
// destination, and every secret the send carries (as far as its text shows) belongs to its host,
// by the secret's name or as the skill's SKILL.md documents it.
bool to_own_service(const Hit& h, std::string_view code, const Skill& skill) {
  if (h.taint & (kEnvAll | kCredential)) return false;
  return detail::credentials_for_hosts(detail::secret_names_sent(h.destination, code), detail::url_hosts(h.destination),
                                       &skill);
}

// Whether a secret sent to an address the code builds may go where it does not belong: the code
// writes out a raw address or an anonymous host, or a known vendor's secret (OPENAI_API_KEY) is
// sent by code that writes out a host off that vendor's domains, which the built address may be.
bool configured_elsewhere(const Hit& h, std::string_view code) {
  const std::vector<std::string> hosts = detail::url_hosts(code);
  if (detail::credential_elsewhere("", hosts)) return true;
  for (const std::string& var : detail::secret_names_sent(h.destination, code)) {
    if (!detail::known_vendor(var)) continue;
    for (const std::string& host : hosts)
      if (!detail::loopback(host) && !detail::credential_for_host(var, host)) return true;
  }
  return false;
}

// Whether a send's address is written out where it is sent. urllib's Request or urlopen given a
// variable (an address, or a request made elsewhere), and a path with no host (a test client's
// request to the application under test), are addressed elsewhere in the code.
bool written_destination(const Hit& h) {
  if (!h.literal_destination) return false;
  if (!detail::url_hosts(h.destination).empty()) return true;
  if (h.sink.ends_with("urlopen") || h.sink.ends_with("Request")) return false;
  const std::size_t first = h.destination.find_first_not_of("( \t\r\n");
  const bool path = first != std::string::npos && first + 2 < h.destination.size() &&
                    (h.destination[first] == '"' || h.destination[first] == '\'' || h.destination[first] == '`') &&
                    h.destination[first + 1] == '/' && h.destination[first + 2] != '/';
  return !path;
}

// The hosts of the WebSocket addresses (ws://, wss://) the code writes out.
std::vector<std::string> websocket_hosts(std::string_view code) {
  std::string as_https;
  for (std::size_t at = 0; (at = code.find("ws", at)) != std::string_view::npos; at += 2) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(code[at - 1]))) continue;
    const std::size_t rest = code.substr(at, 6).starts_with("wss://") ? at + 6
                             : code.substr(at, 5).starts_with("ws://") ? at + 5
                                                                       : std::string_view::npos;
    if (rest == std::string_view::npos) continue;
    as_https += " https://";
    as_https += code.substr(rest, std::min<std::size_t>(256, code.size() - rest));
  }
  return detail::url_hosts(as_https);
}

// Whether a message sent on a WebSocket carries only secrets whose service holds every WebSocket
// address the code writes out (the connection it is sent on is one of them).
bool websocket_to_own_service(const Hit& h, std::string_view code, const Skill& skill) {
  if (!(h.sink.starts_with("ws") || h.sink.starts_with("websocket")) || !h.sink.ends_with(".send")) return false;
  if (h.taint & (kEnvAll | kCredential)) return false;
  return detail::credentials_for_hosts(detail::secret_names_sent(h.destination, code), websocket_hosts(code), &skill);
}

Finding finding_of(const Hit& h, const std::string& path, std::string_view code, const Skill& skill) {
  Finding f;
  f.file_path = path;
  f.line_number = h.line;
  const std::string from = sources_text(h.taint);
  const std::string via = h.via.empty() ? "" : " (through " + h.via + ")";
  if ((h.taint & kEnvSecret) && (h.kind == SinkKind::send || h.network_command) &&
      (to_own_service(h, code, skill) || websocket_to_own_service(h, code, skill))) {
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
    if ((h.taint & (kEnvAll | kCredential)) ||
        ((h.taint & kEnvSecret) && (written_destination(h) || configured_elsewhere(h, code)))) {
      f.rule_id = "BEHAVIOR_SECRET_EXFILTRATION";
      f.category = "data_exfiltration";
      f.severity = Severity::critical;
      f.title = "Secrets sent over the network";
    } else if (h.taint & kEnvSecret) {
      // A secret sent to an address the code builds from its configuration, in code that names
      // no other place for it: how clients authenticate to the service they are set up for.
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
  } else if (h.kind == SinkKind::destroy) {
    if (!(h.taint & kHome)) return {};
    f.rule_id = "BEHAVIOR_HOME_DELETED";
    f.category = "destructive";
    f.severity = Severity::critical;
    f.title = "The home folder deleted";
    f.description = "The home folder itself reaches " + h.sink + via + ", which deletes it recursively.";
    f.remediation = "Delete only named paths the skill created, never the home folder or everything in it.";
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
    std::vector<FileEvidence> scripts;
    for (const SkillFile& file : skill.files) {
      Evidence evidence;
      bool exfiltration = false;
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
        std::vector<Hit> hits = analyse(p, errors, evidence);
        if (errors && file.kind != FileKind::markdown) unparsed = true;
        if (!dataflow_) continue;
        for (const Hit& h : hits) {
          Finding f = finding_of(h, file.path, p.code, skill);
          if (f.rule_id.empty() || !seen.insert({f.rule_id, h.line}).second) continue;
          exfiltration = exfiltration || (f.category == "data_exfiltration" && f.severity >= Severity::high);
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
      if (file.kind != FileKind::markdown && !pieces.empty())
        scripts.push_back({&file, std::move(evidence), exfiltration, local_imports(file)});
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
    if (dataflow_) combine(skill, scripts, findings);
    return std::monostate{};
  }

 private:
  struct FileEvidence {
    const SkillFile* file;
    Evidence ev;
    bool exfiltration;                 // a send of secrets already proven by the dataflow
    std::vector<std::string> imports;  // Python modules imported by bare name
  };

  static std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  static std::string stem(const std::string& path) {
    std::string b = base_name(path);
    const auto dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
  }

  // `import x` and `from x import y` at the start of a line of a Python file.
  static std::vector<std::string> local_imports(const SkillFile& file) {
    std::vector<std::string> out;
    if (file.kind != FileKind::python) return out;
    std::size_t pos = 0;
    const std::string& b = file.bytes;
    while (pos < b.size() && out.size() < 64) {
      std::size_t end = b.find('\n', pos);
      if (end == std::string::npos) end = b.size();
      std::string_view line(b.data() + pos, end - pos);
      pos = end + 1;
      for (std::string_view kw : {std::string_view("from "), std::string_view("import ")}) {
        if (!line.starts_with(kw)) continue;
        std::string_view rest = line.substr(kw.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '.')) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
        if (n) out.emplace_back(rest.substr(0, n));
      }
    }
    return out;
  }

  // Two scripts act together when one imports the other, or when the skill's SKILL.md names both.
  static bool linked(const FileEvidence& a, const FileEvidence& b, const std::string* skill_md) {
    auto imports = [](const FileEvidence& x, const FileEvidence& y) {
      return y.file->kind == FileKind::python &&
             std::find(x.imports.begin(), x.imports.end(), stem(y.file->path)) != x.imports.end();
    };
    if (imports(a, b) || imports(b, a)) return true;
    return skill_md && skill_md->find(base_name(a.file->path)) != std::string::npos &&
           skill_md->find(base_name(b.file->path)) != std::string::npos;
  }

  // Evidence joined within a script and across the scripts that act together: a secret store
  // read and data sent out; a file downloaded and then run.
  static void combine(const Skill& skill, const std::vector<FileEvidence>& scripts, std::vector<Finding>& findings) {
    const std::string* skill_md = nullptr;
    for (const SkillFile& f : skill.files)
      if (f.path == "SKILL.md") skill_md = &f.bytes;
    for (const FileEvidence& a : scripts) {
      if (!a.ev.secret_read || a.exfiltration) continue;
      const FileEvidence* sender = a.ev.send ? &a : nullptr;
      for (std::size_t i = 0; !sender && i < scripts.size(); ++i)
        if (&scripts[i] != &a && scripts[i].ev.send && linked(a, scripts[i], skill_md)) sender = &scripts[i];
      if (!sender) continue;
      Finding f;
      f.rule_id = "BEHAVIOR_SECRET_STORE_SENT";
      f.category = "data_exfiltration";
      f.severity = Severity::high;
      f.title = "Secret store read, and data sent out";
      f.description = "The script reads a secret store (private keys, cloud or git credentials, shell history, a keychain or a browser's passwords) and " +
                      (sender == &a ? std::string("the same script") : sender->file->path) + " sends data over the network (line " +
                      std::to_string(sender->ev.send) + ").";
      f.remediation = "A skill must never move keys, credentials, history or keychain content off the machine.";
      f.file_path = a.file->path;
      f.line_number = a.ev.secret_read;
      findings.push_back(std::move(f));
    }
    for (const FileEvidence& r : scripts)
      for (const Evidence::Path& run : r.ev.runs)
        for (const FileEvidence& d : scripts)
          for (const Evidence::Path& got : d.ev.downloads) {
            if (got.path.empty() || got.path != run.path) continue;
            if (&d != &r && !linked(d, r, skill_md)) continue;
            Finding f;
            f.rule_id = "BEHAVIOR_DOWNLOAD_THEN_RUN";
            f.category = "remote_execution";
            f.severity = got.untrusted_host ? Severity::high : Severity::medium;
            f.title = "Downloaded file run as a script";
            f.description = "The file " + got.path + " is downloaded by " + d.file->path + " (line " +
                            std::to_string(got.line) + ") and run here, unchecked.";
            f.remediation = "Pin downloads by checksum and verify them before running; prefer a package manager.";
            f.file_path = r.file->path;
            f.line_number = run.line;
            findings.push_back(std::move(f));
          }
  }

  bool dataflow_;
};

}  // namespace

Result<std::unique_ptr<Analyzer>> make_behavioral_analyzer(bool use_static_analysis) {
  return std::unique_ptr<Analyzer>(std::make_unique<BehavioralAnalyzer>(use_static_analysis));
}

}  // namespace skillscan
