// sync_skills_from_prompt: search the graph for the prompt, replace the managed skills with
// the hits, scanning the new ones inside that write (blocked skills never enter the index),
// store the verdicts through the same connection, and report in a SyncResult map. Never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "src/config/environment.h"
#include "src/config/neo4j_settings.h"
#include "src/core/graph.h"
#include "src/core/metrics.h"
#include "src/core/search.h"
#include "src/core/skills_folder.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::core {

// One scanned skill: its verdict and the name of its highest severity, the text the sync's
// result shows.
struct ScannedSkill {
  std::string name;
  skills_folder::Verdict verdict = skills_folder::Verdict::passed;
  std::optional<std::string> severity;
};

struct ScanOutcome {
  double scan_time_ms = 0;
  std::int64_t findings_count = 0;
  std::int64_t blocked_count = 0;
  std::int64_t warned_count = 0;
  std::vector<ScannedSkill> results;
  // Stores the results on the graph through `graph`, the sync's own connection, on `database`;
  // run once the index is saved and the folder let go. Never throws. Empty: nothing to report.
  std::function<void(GraphDriver& graph, const std::string& database)> report;
};

// The pre-use scan of the skills a sync has just written, run inside the write under the
// folder's lock (`held`), before the index is saved: `names` their folder names in write
// order. The scan's settings (its switch, its threshold) are bound in by whoever makes it.
// Returns nullopt when scanning is switched off. It deletes the files of the skills it blocks
// and rewrites those it warns about; the sync leaves the blocked ones out of its outcome and
// its index.
using ScanHandoff = std::function<std::optional<ScanOutcome>(
    const std::filesystem::path& folder, const std::vector<std::string>& names, const skills_folder::FolderLock& held)>;

// The scan step of both syncs (the prompt's and the sync_skills tool's), as their write's
// AfterWrite: hands the written names to `scanner`, keeps what it gave in `outcome` and answers
// the names it blocked. A scan that throws leaves every skill in; its text is kept in
// `failure` for the caller to log and show.
struct ScanStep {
  ScanHandoff scanner;
  std::optional<ScanOutcome> outcome;
  std::string failure;
  // Bound to this step, which must outlive the write.
  AfterWrite after_write();
};

// The names of the skills a scan blocked, in scan order.
std::vector<std::string> blocked_names(const ScanOutcome& outcome);

// Makes a driver for the settings (create_neo4j_driver unless a test supplies one).
using DriverFactory = std::function<DriverOrError(const config::Neo4jSettings&)>;

struct SyncOptions {
  std::optional<config::Neo4jSettings> settings;  // absent: get_neo4j_config()
  std::string search_strategy = "smart";          // "smart", "semantic" or "fulltext" (any other)
  std::int64_t limit = 25;

  DriverFactory connect;    // empty: create_neo4j_driver
  EmbeddingFunction embed;  // empty: no embedding backend (semantic falls back to fulltext)
  ScanHandoff scanner;      // empty: the scanner is not installed; its settings bound in
  // Switches and addresses the telemetry event (null: the process environment).
  const config::Environment* environment = nullptr;
};

// The SyncResult map, one of these shapes (keys in this order):
//   settings incomplete, cannot connect: success false, error, synced, removed, protected
//   no hits:       success true, synced (empty), removed, protected, metrics, message
//   hits written:  success true, synced, removed, protected, blocked, scan_results, metrics
//   other failure: success false, error, synced, removed, protected, metrics
// One connection serves the search and the verdicts' report; it is closed on every path once
// it exists. The folder is locked, and its index saved, once.
json::Value sync_skills_from_prompt(std::string_view prompt, const std::filesystem::path& skills_folder,
                                    const SyncOptions& options = {});

}  // namespace velmaris::core
