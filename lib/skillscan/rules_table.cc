#include "lib/skillscan/rules_table.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace skillscan::detail {
namespace {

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

Result<int> parse_severity(const std::string& s) {
  auto sev = severity_from_name(s);
  if (!sev.ok()) return sev.error();
  return static_cast<int>(sev.value());
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

json::Value strings(const YAML::Node& node) {
  json::Value out = json::Value::array();
  for (const auto& item : node) out.push_back(item.as<std::string>());
  return out;
}

// An Error when the pattern does not compile.
Result<std::monostate> check_pattern(const std::string& pattern) {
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
  if (!rule["run_after"].get_ref<const std::string&>().empty()) all.push_back(rule["run_after"].get<std::string>());
  for (const std::string& p : all) {
    auto checked = check_pattern(p);
    if (!checked.ok()) return Error{rule["id"].get<std::string>() + ": " + checked.error().message};
  }
  return std::monostate{};
}

// What rules and combinations both have; an Error for an id already in `ids`.
Result<json::Value> shared_fields(const YAML::Node& node, std::set<std::string>& ids) {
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

Result<json::Value> read(const YAML::Node& root) {
  json::Value table = json::Value::object();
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
    rule["patterns"] = strings(node["patterns"]);
    if (rule["patterns"].empty()) return Error{id + ": no patterns"};
    rule["require"] = strings(node["require"]);
    rule["exclude"] = strings(node["exclude"]);
    json::Value lower = json::Value::array();
    for (const auto& l : node["lower"]) {
      auto lsev = parse_severity(l["severity"].as<std::string>());
      if (!lsev.ok()) return Error{id + ": " + lsev.error().message};
      const int lines_before = l["lines_before"].as<int>(0);
      if (lines_before < 0 || lines_before > 20) return Error{id + ": lines_before must be 0 to 20"};
      lower.push_back(json::Value{
          {"pattern", l["pattern"].as<std::string>()}, {"severity", lsev.value()}, {"lines_before", lines_before}});
    }
    rule["lower"] = std::move(lower);
    rule["window"] = node["window"].as<int>(8);
    rule["doc_context"] = node["doc_context"].as<bool>(true);
    rule["skill_md_only"] = node["skill_md_only"].as<bool>(false);
    const std::string signal = node["signal"].as<std::string>("");
    if (!signal.empty()) signals.insert(signal);
    rule["signal"] = signal;
    rule["report"] = node["report"].as<bool>(true);
    rule["run_after"] = node["run_after"] ? node["run_after"]["pattern"].as<std::string>() : std::string();
    rule["run_after_lines"] = node["run_after"] ? node["run_after"]["lines"].as<int>(3) : 3;
    auto checked = check_patterns(rule);
    if (!checked.ok()) return checked.error();
    rules.push_back(std::move(rule));
  }
  json::Value combinations = json::Value::array();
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
    if (all_of.size() < 2) return Error{id + ": a combination needs two signals"};
    c["all_of"] = std::move(all_of);
    combinations.push_back(std::move(c));
  }
  table["context"] = json::Value{{"warning", root["context"]["warning"].as<std::string>()},
                                 {"instruction", root["context"]["instruction"].as<std::string>()},
                                 {"trusted_download", root["context"]["trusted_download"].as<std::string>("")}};
  for (const char* name : {"warning", "instruction", "trusted_download"}) {
    auto checked = check_pattern(table["context"][name].get<std::string>());
    if (!checked.ok()) return Error{std::string("context.") + name + ": " + checked.error().message};
  }
  table["rules"] = std::move(rules);
  table["combinations"] = std::move(combinations);
  return table;
}

}  // namespace

Result<pcre2_code*> compile_pattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kPatternOptions, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return Error{"pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buffer) + " at offset " +
                 std::to_string(offset)};
  }
  return code;
}

Result<Severity> severity_from_name(const std::string& name) {
  static const std::map<std::string, Severity, std::less<>> names = {
      {"INFO", Severity::info}, {"LOW", Severity::low}, {"MEDIUM", Severity::medium},
      {"HIGH", Severity::high}, {"CRITICAL", Severity::critical}};
  auto it = names.find(name);
  if (it == names.end()) return Error{"unknown severity " + name};
  return it->second;
}

Result<json::Value> read_rule_table(std::string_view yaml) {
  try {
    return read(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    return Error{e.what()};
  }
}

}  // namespace skillscan::detail
