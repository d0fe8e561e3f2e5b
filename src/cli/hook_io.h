// What the hook commands share: their logging set-up, the payload read from standard input,
// and the skills folder they work on.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/cli/cli.h"
#include "src/config/environment.h"

namespace velmaris::cli {

// With --debug every record goes to standard error as "{LEVEL}: {message}"; without it the
// threshold of all logging is critical (the Neo4j loggers' too).
void set_up_hook_logging(bool debug);

// All of `in`, refused (std::length_error) past a bound that no payload reaches, so that no
// input can hold a hook past its budget.
std::string read_hook_payload(std::istream& in);

// The payload parsed as one JSON document; nullopt after the error record
// "Failed to read stdin: {error}" on `log` when it cannot be read or parsed.
std::optional<json::Value> read_hook_json(std::istream& in, const vlog::Logger& log);

// A parser's message for a log record: bytes outside printable ASCII shown as \xNN.
std::string printable(std::string_view message);

// UTF-8 `text` for a console line: its control characters (U+0000 to U+001F, U+007F and the
// C1 range U+0080 to U+009F) shown as \xNN, as Python's repr shows them, so that a name from
// the graph or a value from a project's files can neither send a terminal escape nor break the
// line; everything else, non-ASCII letters included, stays as it is.
std::string console_text(std::string_view text);

// The first non-empty text among the keys of an object; a value of another type counts as
// absent.
std::string first_text(const json::Value& object, std::initializer_list<const char*> keys);

bool given(const std::optional<std::string>& value);

// The folder a hook works on: --skills-folder (relative: under the project) when given and
// not empty, else .claude/skills under the project (the host's CLAUDE_PROJECT_DIR, else the
// working directory), as config::check_skills_folder gives it. nullopt, with the debug record
// "Not {doing}: {reason}" on the logger velmaris, when that rule refuses it: the way from the
// project to the folder passes through a symbolic link, however the folder is named.
std::optional<std::filesystem::path> hook_skills_folder(const HookOptions& options, const config::Environment& env,
                                                        std::string_view doing);

}  // namespace velmaris::cli
