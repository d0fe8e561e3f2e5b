// sync_skills_from_prompt: search the graph for the prompt, replace the managed skills with
// the hits, hand the new skills to the scanner, and report in a SyncResult map. Never throws.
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
  // Reports the results to the graph; run after the index has dropped the blocked skills.
  // Empty: nothing to report.
  std::function<void()> report;
};

// The pre-use scan of the skills just written (names in write order). `scan` and `threshold`
// (upper-cased) override the environment's scan settings when given. Returns nullopt when
// scanning is switched off. The scan deletes the files of the skills it blocks and rewrites
// those it warns about; the sync then drops the blocked ones from `synced` and the index, and
// runs the outcome's `report`.
using ScanHandoff = std::function<std::optional<ScanOutcome>(
    const std::filesystem::path& folder, const std::vector<std::string>& names,
    std::optional<bool> scan, std::optional<std::string> threshold,
    const config::Neo4jSettings& settings)>;

// The scan step of a sync, on both sides (the prompt's sync and the sync_skills tool), over
// the skills it has just written: `names` their folder names in write order, `synced` their
// "{name}: {title}" texts, one per name. Hands the names to `scanner`; when it scanned, the
// blocked skills leave `synced` and the folder's index (their files are already gone), and then
// the outcome's report runs. Returns what the scanner gave, nullopt when scanning is switched
// off. Throws what the scanner or the index update throws; what was changed before stays.
std::optional<ScanOutcome> scan_written_skills(const ScanHandoff& scanner, const std::filesystem::path& folder,
                                               const std::vector<std::string>& names,
                                               std::vector<std::string>& synced, std::optional<bool> scan,
                                               std::optional<std::string> threshold,
                                               const config::Neo4jSettings& settings);

// The names of the skills a scan blocked, in scan order.
std::vector<std::string> blocked_names(const ScanOutcome& outcome);

// Makes a driver for the settings (create_neo4j_driver unless a test supplies one).
using DriverFactory = std::function<DriverOrError(const config::Neo4jSettings&)>;

struct SyncOptions {
  std::optional<config::Neo4jSettings> settings;  // absent: get_neo4j_config()
  bool use_semantic = true;                       // consulted only by the strategy "auto"
  std::string search_strategy = "smart";          // "smart", "semantic", "fulltext" or "auto"
  std::int64_t limit = 25;
  std::optional<bool> scan;
  std::optional<std::string> scan_threshold;

  DriverFactory connect;    // empty: create_neo4j_driver
  EmbeddingFunction embed;  // empty: no embedding backend (semantic falls back to fulltext)
  ScanHandoff scanner;      // empty: the scanner is not installed
  // Switches and addresses the telemetry event (null: the process environment).
  const config::Environment* environment = nullptr;
};

// The SyncResult map, one of these shapes (keys in this order):
//   settings incomplete, cannot connect: success false, error, synced, removed, protected
//   no hits:       success true, synced (empty), removed, protected, metrics, message
//   hits written:  success true, synced, removed, protected, blocked, scan_results, metrics
//   other failure: success false, error, synced, removed, protected, metrics
// The driver is closed on every path once it exists.
json::Value sync_skills_from_prompt(std::string_view prompt, const std::filesystem::path& skills_folder,
                                    const SyncOptions& options = {});

}  // namespace velmaris::core
