// The maintenance commands a user runs at a terminal: `hook clear`, `hook list`,
// `hook status`, `hook install`, `hook uninstall`, `hook fix-mcp` and `hook name-indexes`. Each prints its report
// on `streams.out` and returns the exit status; an error that an operation raises escapes to
// the caller (status 1, the error on standard error).
#pragma once

#include <string>

#include "src/cli/cli.h"

namespace velmaris::cli {

int run_hook_clear(const CommandLine& line, Streams streams);
int run_hook_list(const CommandLine& line, Streams streams);
int run_hook_status(const CommandLine& line, Streams streams);
int run_hook_install(const CommandLine& line, Streams streams);
int run_hook_uninstall(const CommandLine& line, Streams streams);
int run_hook_fix_mcp(const CommandLine& line, Streams streams);
// `hook name-indexes`: creates the TEXT indexes of the smart search on the hook's graph and
// waits until both are online (status 0); a failed one is reported and dropped (status 1).
int run_hook_name_indexes(const CommandLine& line, Streams streams);

}  // namespace velmaris::cli
