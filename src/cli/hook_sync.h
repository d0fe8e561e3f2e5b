// `velmaris hook sync`: the prompt hook. Reads the hook payload, syncs the skills folder for
// the prompt and returns 0 on every path; writes nothing on standard output. The sync's scan
// step is the server's pre_use_scan (on src/scanner), with the command line's scan switch and
// threshold bound in.
#pragma once

#include <istream>

#include "src/cli/cli.h"

namespace velmaris::cli {

// Logging first: with --debug every record goes to standard error as "{LEVEL}: {message}";
// without it the threshold of all logging is critical. Then the payload (one JSON object on
// `in`; `prompt`, else `user_message`), the options over the resolved Neo4j settings, and
// one sync. Failures are logged on the "velmaris" logger only.
int run_hook_sync(const CommandLine& line, std::istream& in);

}  // namespace velmaris::cli
