// The pre-use scan of the skills a sync has just written, on the scanner (src/scanner): the
// one scan step of both syncs, the prompt hook's (`hook sync`) and the sync_skills tool's, so a
// skill reaches the host the same way through either.
#pragma once

#include <chrono>

#include "src/core/sync.h"

namespace velmaris::server {

// The scan hand-off of a sync: the scan settings from the environment (a given scan switch
// replaces pre_enabled, a given threshold the threshold); nothing when pre-use scanning is off;
// else the pre-use batch over the names, its verdicts applied (blocked: SKILL.md deleted;
// warned: the banner put in). When any result carries findings, the outcome's report stores
// every result on the graph with scan type "pre", all its work ended by `report_budget` after
// it starts.
core::ScanHandoff pre_use_scan(std::chrono::steady_clock::duration report_budget);

}  // namespace velmaris::server
