// The signature rule table read from its YAML text into checked, typed JSON: what the library
// compiles into rules. The build-time tool writes the embedded table's JSON, so a process reads
// JSON, never YAML; the same reading serves tables given as YAML at run time. Internal to
// lib/skillscan.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/skillscan/scanner.h"

namespace skillscan::detail {

constexpr unsigned kind_bit(FileKind kind) { return 1u << static_cast<unsigned>(kind); }

constexpr unsigned kScript =
    kind_bit(FileKind::python) | kind_bit(FileKind::shell) | kind_bit(FileKind::javascript) | kind_bit(FileKind::code);
constexpr unsigned kAnyText = kScript | kind_bit(FileKind::markdown) | kind_bit(FileKind::text);

// How every rule pattern is compiled: UTF, multiline.
constexpr uint32_t kPatternOptions = PCRE2_UTF | PCRE2_MULTILINE;

// A pattern compiled with kPatternOptions (the caller frees it); an Error that names the pattern,
// what is wrong and where.
Result<pcre2_code*> compile_pattern(std::string_view pattern);

// Literals one of which every match of the pattern contains, lower-cased (ASCII): what the
// pattern's strings must hold, read from its syntax, with no literal shorter than 3 bytes; empty
// when none is known (alternatives with nothing in common, or syntax this reading leaves alone).
// The text the rules run over is NFKC-normalised first, so no character outside ASCII
// (U+212A KELVIN SIGN, U+017F LONG S) matches a lower-cased ASCII letter under (?i).
std::vector<std::string> required_literals(std::string_view pattern);

// "INFO" .. "CRITICAL" as a Severity; an Error for any other name.
Result<Severity> severity_from_name(const std::string& name);

// {"context": {"warning", "instruction", "trusted_download"}, "rules": [...], "combinations":
// [...]}: every field present, each "{{name}}" in a pattern replaced by the table's named piece
// (`names`), with each rule's "literals" (required_literals of each of its patterns), severities
// as Severity numbers, file kinds as FileKind bits, keywords lower-cased.
// An Error names the rule and what is wrong, a pattern that does not compile included, so every
// pattern of a table read here compiles when it is first matched.
Result<json::Value> read_rule_table(std::string_view yaml);

}  // namespace skillscan::detail
