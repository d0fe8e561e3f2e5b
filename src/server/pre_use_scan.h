// The pre-use scan of the skills a sync has just written, on the scanner (src/scanner): the
// one scan step of both syncs, the prompt hook's (`hook sync`) and the sync_skills tool's, so a
// skill reaches the host the same way through either.
#pragma once

#include <optional>
#include <string>

#include "src/core/sync.h"

namespace velmaris::server {

// The scan hand-off of a sync, run inside its write under the folder's lock: the scan settings
// from the environment (a given `scan` switch replaces pre_enabled, a given `threshold`, read
// by scanner::threshold_severity, the threshold); nothing when pre-use scanning is off; else the
// pre-use batch over the names, its verdicts applied under the sync's lock (blocked: SKILL.md
// deleted; warned: the banner put in). When any result carries findings, the outcome's report
// stores every result on the graph with scan type "pre" through the connection it is handed,
// one update per result; a failure ends it with the debug record "Failed to report findings to
// Neo4j: {error}" on velmaris.scanner.
core::ScanHandoff pre_use_scan(std::optional<bool> scan = std::nullopt,
                               std::optional<std::string> threshold = std::nullopt);

}  // namespace velmaris::server
