/*
 * Fills the managed skills folder from a prompt: it resolves Neo4j settings, opens one graph
 * driver, runs the chosen search, then either clears the managed skills when nothing matched or
 * writes the hits. When a scanner is supplied, the write calls back into a ScanStep. Its outcome
 * then feeds the metrics and result, and is reported to the graph on that same driver. A
 * DriverGuard closes the driver on the exits, and any std::exception becomes a failure map
 * carrying the metrics gathered so far.
 */
#include "src/core/sync.h"

#include <algorithm>
#include <exception>

#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/core/neo4j_graph.h"
#include "src/core/skills_folder.h"
#include "src/core/telemetry.h"

namespace velmaris::core {
namespace {

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

json::Value texts(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// Gives every failure shape empty synced, removed and protected arrays, so those keys exist even
// when nothing was done.
json::Value failure(const std::string& error) {
  json::Value r = json::Value::object();
  r["success"] = false;
  r["error"] = error;
  r["synced"] = json::Value::array();
  r["removed"] = json::Value::array();
  r["protected"] = json::Value::array();
  return r;
}

// Closes the driver when the sync leaves, on every path.
struct DriverGuard {
  // Non-owning; the sync's unique_ptr owns the driver.
  GraphDriver* driver = nullptr;
  // Resetting to null makes a repeated close a no-op, so the explicit closes on each path and the
  // destructor never close twice.
  void close() {
    if (driver != nullptr) driver->close();
    driver = nullptr;
  }
  ~DriverGuard() { close(); }
};

// Any strategy other than "smart" or "semantic", empty included, falls through to fulltext; only
// semantic gets the metrics and the embed function.
QueryResult run_search(GraphDriver& driver, const std::string& database, std::string_view prompt,
                       const SyncOptions& options, SyncMetrics& metrics) {
  const std::string& strategy = options.search_strategy;
  if (strategy == "smart") return search_skills_smart(driver, database, prompt, options.limit);
  if (strategy == "semantic") {
    return search_skills_semantic(driver, database, prompt, options.limit, &metrics, options.embed);
  }
  return search_skills_fulltext(driver, database, prompt, options.limit);
}

}  // namespace

// Keeps the scan's result order and any duplicate names.
std::vector<std::string> blocked_names(const ScanOutcome& outcome) {
  std::vector<std::string> blocked;
  for (const ScannedSkill& s : outcome.results) {
    if (s.verdict == skills_folder::Verdict::blocked) blocked.push_back(s.name);
  }
  return blocked;
}

// The lambda captures this, so the step must outlive the write. A throwing scanner leaves outcome
// untouched and blocks nothing, and so does a nullopt outcome (scanning off).
AfterWrite ScanStep::after_write() {
  return [this](const std::filesystem::path& folder, const std::vector<std::string>& names,
                const skills_folder::FolderLock& held) {
    try {
      outcome = scanner(folder, names, held);
    } catch (const std::exception& e) {
      failure = e.what();
      return std::vector<std::string>{};
    }
    return outcome ? blocked_names(*outcome) : std::vector<std::string>{};
  };
}

json::Value sync_skills_from_prompt(std::string_view prompt, const std::filesystem::path& skills_folder,
                                    const SyncOptions& options) {
  SyncMetrics metrics;
  const auto start = std::chrono::steady_clock::now();
  DriverGuard guard;
  std::unique_ptr<GraphDriver> driver;
  try {
    const config::Neo4jSettings settings = options.settings ? *options.settings : config::get_neo4j_config();
    // Checked before any driver exists; this shape carries no metrics.
    if (settings.uri.empty() || settings.password.empty()) {
      return failure("Neo4j not configured (missing URI or password)");
    }
    get_velmaris_folder(skills_folder);

    // A missing driver becomes an exception, so the catch below builds a failure that includes
    // metrics.
    DriverOrError made = options.connect ? options.connect(settings) : create_neo4j_driver(settings);
    if (!made.driver) {
      throw std::runtime_error(made.error ? made.error->text : std::string("cannot create the driver"));
    }
    driver = std::move(made.driver);
    // The guard is armed only after ownership has moved into driver.
    guard.driver = driver.get();
    if (std::optional<GraphError> error = driver->verify_connectivity()) {
      guard.close();
      return failure("Cannot connect to Neo4j: " + error->text);
    }

    const auto query_start = std::chrono::steady_clock::now();
    QueryResult found = run_search(*driver, settings.database, prompt, options, metrics);
    // Times the search alone, not connecting or verifying.
    metrics.neo4j_query_ms = elapsed_ms(query_start);
    if (!found.ok()) throw std::runtime_error(found.error->text);

    // No hits: the driver is closed before the folder is cleared, and no scan runs, so there is no
    // blocked or scan_results key.
    if (found.rows.empty()) {
      guard.close();
      ClearOutcome cleared = clear_velmaris_skills(skills_folder);
      metrics.total_time_ms = elapsed_ms(start);
      json::Value r = json::Value::object();
      r["success"] = true;
      r["synced"] = json::Value::array();
      r["removed"] = texts(cleared.removed);
      r["protected"] = texts(cleared.protected_);
      r["metrics"] = metrics.to_dict();
      r["message"] = "No skills found for: " + std::string(text::utf8_prefix(prompt, 100));
      return r;
    }

    // The scan runs inside the write, under the folder's lock and before the index is saved.
    ScanStep step{options.scanner, std::nullopt, {}};
    if (!options.scanner) logger().debug("Skill scanner not installed, skipping security scan");
    WriteOutcome written = write_skills_to_folder(found.rows, skills_folder, prompt, metrics,
                                                  options.scanner ? step.after_write() : AfterWrite{});
    // Non-empty only when the scanner threw; the sync still reports success.
    if (!step.failure.empty()) logger().warning("Scan step failed (non-fatal): " + step.failure);

    std::vector<std::string> blocked;
    json::Value scan_results = json::Value::array();
    // Absent when no scanner is installed, scanning is off or the scan threw; the scan metrics
    // then keep their defaults and blocked stays empty.
    if (step.outcome) {
      const ScanOutcome& scanned = *step.outcome;
      metrics.scan_time_ms = scanned.scan_time_ms;
      metrics.scan_findings = scanned.findings_count;
      metrics.scan_blocked = scanned.blocked_count;
      metrics.scan_warned = scanned.warned_count;
      blocked = blocked_names(scanned);
      for (const ScannedSkill& s : scanned.results) {
        json::Value entry = json::Value::object();
        entry["name"] = s.name;
        entry["action"] = std::string(skills_folder::verdict_name(s.verdict));
        // JSON null when the scan named no severity.
        entry["severity"] = s.severity ? json::Value(*s.severity) : json::Value(nullptr);
        scan_results.push_back(std::move(entry));
      }
      // The verdicts go to the graph on the search's connection, the folder already let go.
      if (scanned.report) scanned.report(*driver, settings.database);
    }
    guard.close();

    metrics.total_time_ms = elapsed_ms(start);
    json::Value r = json::Value::object();
    r["success"] = true;
    r["synced"] = texts(written.synced);
    r["removed"] = texts(written.removed);
    r["protected"] = texts(written.protected_);
    r["blocked"] = texts(blocked);
    r["scan_results"] = std::move(scan_results);
    r["metrics"] = metrics.to_dict();

    // Every hit counts, the blocked ones included.
    const config::Environment& env = options.environment ? *options.environment : config::process_environment();
    if (telemetry_switched_on(env)) {
      json::Value ids = json::Value::array();
      json::Value names = json::Value::array();
      for (const json::Value& row : found.rows) {
        // Rows lacking an id or name, or holding null, are skipped per field, so ids and names can
        // differ in length.
        if (auto id = row.find("id"); id != row.end() && !id->is_null()) ids.push_back(*id);
        if (auto name = row.find("name"); name != row.end() && !name->is_null()) names.push_back(*name);
      }
      log_sync_telemetry(prompt, ids, names, std::nullopt, r["metrics"], env);
    }
    return r;
  } catch (const std::exception& e) {
    // Safe to reach before the driver exists, since close() skips a null pointer.
    guard.close();
    metrics.total_time_ms = elapsed_ms(start);
    logger().error(std::string("Sync failed: ") + e.what());
    json::Value r = failure(e.what());
    r["metrics"] = metrics.to_dict();
    return r;
  }
}

}  // namespace velmaris::core
