// `velmaris hook scan`: the post-use hook (PostToolUse after a Skill call). Reads the hook
// payload, scans the used skill and reports a verdict to the graph; returns 0 on every path
// and writes nothing on standard output.
#pragma once

#include <istream>

#include "src/cli/cli.h"

namespace velmaris::cli {

// Logging as for `hook sync`. The skill's name: tool_input.skill, else tool_input.name (a
// tool_input given as text is parsed as JSON, an empty object when it is not), else
// tool_args.skill. Nothing is done when the name is empty or VELMARIS_SCAN_POST switches
// post-use scans off. The scan runs the behavioural analyser beside the static one (whatever
// VELMARIS_SCAN_BEHAVIORAL says) unless --no-behavioral is given without --behavioral. A
// result with findings, or not passed, is reported with scan type "post".
int run_hook_scan(const CommandLine& line, std::istream& in);

}  // namespace velmaris::cli
