/*
 * Builds the skill tools that search the graph database, sync matching skills into the server's
 * skills folder, and read or change that folder's index and protection markers. Search and sync
 * both fetch rows through fulltext_rows, which bounds and escapes the user's query and asks again
 * with fewer terms when the index refuses the clause count. Sync then takes the folder lock on a
 * backing-off timer and hands the lock and rows to sync_and_scan, off the event loop. The answer
 * is built with sync_report. Clear takes the same lock, while protect, unprotect and the listings
 * only check usable_folder first. The answer texts come from free functions outside the anonymous
 * namespace, separate from the handlers that call them.
 */
#include "src/server/skill_tools.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/bolt/driver.h"
#include "src/config/server_config.h"
#include "src/config/skills_location.h"
#include "src/core/neo4j_graph.h"
#include "src/core/search.h"
#include "src/core/sync.h"
#include "src/server/off_loop.h"
#include "src/server/pre_use_scan.h"
#include "src/server/server.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// All errors and warnings in this file go to the server's configured logger.
vlog::Logger& logger() { return config::server_logger(); }

// A value as the texts show it: a text as it is, null as None, anything else in Python's form.
std::string shown(const json::Value& row, const char* key) {
  auto it = row.find(key);
  // A missing key also reads "None", so a row without a title looks the same as one whose title is
  // null.
  return it == row.end() ? std::string("None") : json::py_str(*it);
}

// Puts each item on its own indented dash line with `suffix` appended. Every line begins with a
// newline, so the result can follow a heading such as "Skills:" directly. An empty list gives
// empty text.
std::string lines(const std::vector<std::string>& items, const char* suffix = "") {
  std::string out;
  for (const std::string& item : items) out += "\n  - " + item + suffix;
  return out;
}

// The rows of the fulltext query `query_text` for the user's `query`: the text is bounded in
// terms and characters as the hook side's search is, escaped, and sent as $query; an index
// that counts too many clauses is asked again with fewer terms. Throws std::runtime_error
// with the database's text when the query fails.
asio::awaitable<std::vector<json::Value>> fulltext_rows(const ServerContext& context, const std::string& query_text,
                                                        std::string_view query, std::int64_t limit) {
  // Starts at the shared term bound. Each retry lowers only the term count; the character bound
  // stays kMaxSearchChars on every attempt.
  std::size_t max_terms = core::kMaxSearchTerms;
  for (;;) {
    // bounded.terms records how many terms were actually sent, which is what fewer_terms_after
    // compares the error against.
    const core::BoundedText bounded = core::bounded_search_text(query, max_terms, core::kMaxSearchChars);
    bolt::Map params;
    params.set("query", bolt::Value(core::escape_lucene_query(bounded.text)));
    params.set("limit", bolt::Value(limit));
    bolt::QueryConfig config;
    config.database = context.database;
    // The query runs against the database named in the context, with the bounded, escaped text as
    // $query and `limit` as $limit.
    auto result = co_await context.driver->execute_query(query_text, std::move(params), std::move(config));
    if (result.ok()) {
      std::vector<json::Value> rows;
      // Each row map is converted to JSON, so the text builders below read fields by key.
      for (const bolt::Map& row : result->maps()) rows.push_back(bolt::to_json(bolt::Value(row)));
      co_return rows;
    }
    const std::string text = result.error().text();
    // An error that fewer_terms_after cannot match is thrown with the database's text; a match
    // sets the new term bound and repeats the query.
    const std::optional<std::size_t> fewer = core::fewer_terms_after(bounded.terms, text);
    if (!fewer) throw std::runtime_error(text);
    max_terms = *fewer;
  }
}

// The folder's lock, waited for on a timer for kFolderLockWait at most; throws
// core::FileError, naming the folder as `shown`, when it stays held.
asio::awaitable<std::unique_ptr<core::SkillsFolderLock>> lock_folder(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& shown) {
  // The deadline is fixed on entry, so waiting stops once that time has passed, plus at most the
  // last pause and one more try.
  const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
  // Backoff example: pauses of 2, 4, 8, 16 and 32 ms, then 50 ms each time, because the doubling
  // is capped at 50.
  auto pause = std::chrono::milliseconds(2);
  // The timer waits asynchronously on the coroutine's executor, so other handlers on the loop keep
  // running while the lock is held elsewhere.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A free folder returns at once, without touching the timer.
    if (auto held = core::SkillsFolderLock::try_lock(folder)) co_return held;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw core::FileError("the skills folder " + shown.string() + " stayed locked by another sync for " +
                            std::to_string(kFolderLockWait.count()) + " seconds; nothing was changed");
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// A sync_skills call's folder work and its pre-use scan, run off the loop (the scan and the
// graph report may take seconds), with `held` on the folder: the scan runs inside the write,
// before the index is saved, so blocked skills never enter it; the folder is let go before the
// verdicts are reported, on a connection of their own. A failing scan step keeps what it changed
// and says why in `scan.failure` (logged as a warning), as the prompt hook's sync does.
struct ScannedSync {
  // What server_sync_skills wrote, removed and kept as protected.
  core::ServerSyncOutcome outcome;
  // The caller's metrics, updated by the sync and handed back to the handler.
  core::ServerSyncMetrics metrics;
  // Blocked and warned skill lists and any scan failure text, as sync_report prints them.
  SyncScanSummary scan;
};

// `held` is taken by reference and reset inside, so the caller's lock is released once the write
// returns. `metrics` is taken by value and returned updated in `out.metrics`.
ScannedSync sync_and_scan(std::unique_ptr<core::SkillsFolderLock>& held, const std::vector<json::Value>& rows,
                          const std::string& query, core::ServerSyncMetrics metrics,
                          const config::Neo4jSettings& settings) {
  ScannedSync out;
  out.metrics = metrics;
  // ScanStep starts with the scanner, no outcome and no failure. server_sync_skills runs the hook
  // from after_write(), which fills in step.outcome or step.failure.
  core::ScanStep step{pre_use_scan(), std::nullopt, {}};
  out.outcome = core::server_sync_skills(*held, rows, query, out.metrics, step.after_write());
  held.reset();
  if (!step.failure.empty()) {
    out.scan.failure = step.failure;
    logger().warning("Scan step failed (non-fatal): " + out.scan.failure);
  }
  // Without a scan outcome, out.scan keeps empty blocked and warned lists and at most the failure
  // text.
  if (!step.outcome) return out;
  for (const core::ScannedSkill& s : step.outcome->results) {
    // Example: a blocked skill "foo" with severity "high" is listed as "foo (high)", and a skill
    // with no severity as "foo (None)". Skills with any other verdict go into neither list.
    const std::string item = s.name + " (" + s.severity.value_or("None") + ")";
    if (s.verdict == skills_folder::Verdict::blocked) out.scan.blocked.push_back(item);
    if (s.verdict == skills_folder::Verdict::warned) out.scan.warned.push_back(item);
  }
  if (step.outcome->report) {
    // The report opens its own driver from the settings and closes it afterwards. If no driver can
    // be made, the report is skipped and nothing about it reaches the summary.
    core::DriverOrError made = core::create_neo4j_driver(settings);
    if (made.driver) {
      step.outcome->report(*made.driver, settings.database);
      made.driver->close();
    }
  }
  return out;
}

mcp::Param query_param(const char* description) {
  return {.name = "query", .type = mcp::Type::string, .description = description, .required = mcp::Required::yes};
}

// An integer parameter with a default; the handlers read it with get<std::int64_t>().
mcp::Param limit_param(const char* description, std::int64_t default_value) {
  return {.name = "limit", .type = mcp::Type::integer, .description = description, .default_value = default_value};
}

mcp::Param skill_name_param(const char* description) {
  return {.name = "skill_name", .type = mcp::Type::string, .description = description,
          .required = mcp::Required::yes};
}

}  // namespace

// Sections appear in a fixed order: synced, removed, protected, blocked, warned, scan failure,
// then the metrics summary. The "Synced" heading is always present, even for zero skills, while
// each later section is added only when it is non-empty. Example: three synced and one removed
// gives "Synced 3 skills for: q" with three lines, then "Removed 1 stale skills:" with one line,
// then the metrics.
std::string sync_report(std::string_view query, const core::ServerSyncOutcome& outcome,
                        const core::ServerSyncMetrics& metrics, const SyncScanSummary& scan) {
  std::string out = "Synced " + std::to_string(outcome.synced.size()) + " skills for: " + std::string(query) +
                    "\n\nSkills:" + lines(outcome.synced);
  if (!outcome.removed.empty()) {
    out += "\n\nRemoved " + std::to_string(outcome.removed.size()) + " stale skills:" + lines(outcome.removed);
  }
  if (!outcome.protected_.empty()) {
    out += "\n\nProtected skills kept (" + std::to_string(outcome.protected_.size()) +
           "):" + lines(outcome.protected_, " (has .protected marker)");
  }
  if (!scan.blocked.empty()) {
    out += "\n\nBlocked by the security scan (" + std::to_string(scan.blocked.size()) + "):" + lines(scan.blocked);
  }
  if (!scan.warned.empty()) {
    out += "\n\nWarned by the security scan (" + std::to_string(scan.warned.size()) + "):" + lines(scan.warned);
  }
  if (!scan.failure.empty()) out += "\n\nSecurity scan failed: " + scan.failure;
  return out + "\n\n" + metrics.summary();
}

// Rows are listed in the order the query returned them, one block each with name, title,
// description, tags and score.
std::string search_listing(std::string_view query, const std::vector<json::Value>& rows) {
  if (rows.empty()) return "No skills found for: " + std::string(query);
  std::string out = "Found " + std::to_string(rows.size()) + " skills for: " + std::string(query) + "\n\n";
  for (const json::Value& row : rows) {
    std::string tags = "None";
    // A missing or non-array "tags" shows "None". An empty array leaves nothing after "Tags: ",
    // and ["a","b"] shows "a, b".
    if (auto it = row.find("tags"); it != row.end() && it->is_array()) {
      tags.clear();
      for (const json::Value& tag : *it) tags += (tags.empty() ? "" : ", ") + json::py_str(tag);
    }
    auto score = row.find("score");
    // A numeric score is printed through json::fixed to two places; anything else, including a
    // missing score, falls back to shown().
    const std::string score_text =
        score != row.end() && score->is_number() ? json::fixed(score->get<double>(), 2) : shown(row, "score");
    out += "- **" + shown(row, "name") + "**: " + shown(row, "title") + "\n  " + shown(row, "description") +
           "\n  Tags: " + tags + "\n  Score: " + score_text + "\n\n";
  }
  return out;
}

std::string active_listing(const json::Value& index) {
  auto found = index.find("skills");
  // A missing, non-object or empty "skills" member all give the same "No skills currently synced."
  // answer.
  if (found == index.end() || !found->is_object() || found->empty()) return "No skills currently synced.";
  const json::Value& skills = *found;
  // A missing header field shows "N/A", while a present one, even null, goes through py_str.
  auto member = [&index](const char* key) {
    auto it = index.find(key);
    return it == index.end() ? std::string("N/A") : json::py_str(*it);
  };
  std::string out = "Active Skills (" + std::to_string(skills.size()) + "):\nLast query: " + member("last_query") +
                    "\nLast sync: " + member("last_sync") + "\n\n";
  // Only each entry's value is printed, as the folder name; the entry's key is not shown.
  for (const auto& [key, folder] : skills.items()) out += "  - " + folder.get<std::string>() + "\n";
  return out;
}

// "Cleared" appears only when something was removed. The protected section is preceded by a blank
// line only when a cleared section comes before it. If both lists are empty, the answer is "No
// skills to clear."
std::string clear_report(const core::ClearOutcome& outcome) {
  std::string out;
  if (!outcome.removed.empty()) {
    out = "Cleared " + std::to_string(outcome.removed.size()) + " skills:" + lines(outcome.removed);
  }
  if (!outcome.protected_.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "Protected skills kept (" + std::to_string(outcome.protected_.size()) +
           "):" + lines(outcome.protected_, " (has .protected marker)");
  }
  return out.empty() ? "No skills to clear." : out;
}

std::string protected_listing(const std::vector<std::string>& names) {
  // An empty list gets a hint that points to protect_skill.
  if (names.empty()) return "No protected skills found.\nUse protect_skill to mark skills that should not be removed.";
  std::string out = "Protected skills (" + std::to_string(names.size()) + "):";
  for (const std::string& name : names) out += "\n  - " + name;
  return out;
}

// Any std::exception from the query, including the database text rethrown by fulltext_rows, is
// logged and returned as the answer text, so a failed search ends as text rather than as a tool
// error. The query is taken by value, so the coroutine owns it across its suspensions.
asio::awaitable<std::string> search_skills_answer(const ServerContext& context, std::string query,
                                                  std::int64_t limit) {
  std::string failure;
  try {
    const std::vector<json::Value> rows = co_await fulltext_rows(context, core::tool_preview_query(), query, limit);
    co_return search_listing(query, rows);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger().error("Error searching skills: " + failure);
  co_return "Error searching skills: " + failure;
}

mcp::Tool sync_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "sync_skills";
  tool.description_lines = {"Sync skills from Neo4j to the skills folder based on a natural language query.",
                            "",
                            "This tool:",
                            "1. Searches Neo4j for skills matching the query",
                            "2. Writes matching skills as markdown files to .claude/skills/",
                            "3. Removes skill files that don't match the current query",
                            "4. Updates the skill index",
                            "5. Reports timing metrics for performance monitoring",
                            "",
                            "Use this when you need specific skills for a task."};
  tool.params = {query_param("Natural language query to find relevant skills"),
                 limit_param("Maximum number of skills to sync (default: 25)", 25)};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    // `start` marks the total time, and total_time_ms is set on each of the three ways the handler
    // ends.
    const auto start = std::chrono::steady_clock::now();
    core::ServerSyncMetrics metrics;
    const std::string query = args["query"].get<std::string>();
    // A refusal from usable_folder is returned as text before any query runs.
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    std::string failure;
    try {
      const auto query_start = std::chrono::steady_clock::now();
      const std::vector<json::Value> rows =
          co_await fulltext_rows(*context, core::tool_sync_query(), query, args["limit"].get<std::int64_t>());
      // The query time covers every retry that fulltext_rows made.
      metrics.neo4j_query_ms = core::elapsed_ms(query_start);
      // With no rows, the handler returns before taking the lock, so the folder and its index stay
      // unchanged.
      if (rows.empty()) {
        metrics.total_time_ms = core::elapsed_ms(start);
        co_return mcp::ToolResult::success("No skills found for query: " + query + "\n\n" + metrics.summary());
      }
      // The lock sits behind a shared_ptr because std::function needs a copyable callable. The
      // lambda copies the rows, query, metrics and graph settings, so the off-loop work owns its
      // inputs.
      auto held = std::make_shared<std::unique_ptr<core::SkillsFolderLock>>(
          co_await lock_folder(usable.folder, context->skills_path));
      std::function<ScannedSync()> work = [held, rows, query, metrics, settings = context->graph_settings] {
        return sync_and_scan(*held, rows, query, metrics, settings);
      };
      // By the time the handler resumes here, sync_and_scan has already released the folder lock.
      ScannedSync synced = co_await run_off_the_loop_or_here<ScannedSync>(std::move(work));
      metrics = synced.metrics;
      // The total time now includes the lock wait and the off-loop work, on top of the query time.
      metrics.total_time_ms = core::elapsed_ms(start);
      co_return mcp::ToolResult::success(sync_report(query, synced.outcome, metrics, synced.scan));
    } catch (const std::exception& e) {
      // A std::exception from the query, the lock wait or the sync is logged and answered as text,
      // together with the metrics gathered so far.
      failure = e.what();
    }
    metrics.total_time_ms = core::elapsed_ms(start);
    logger().error("Error syncing skills: " + failure);
    co_return mcp::ToolResult::success("Error syncing skills: " + failure + "\n\n" + metrics.summary());
  };
  return tool;
}

mcp::Tool search_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "search_skills";
  tool.description_lines = {"Search for skills in Neo4j without syncing them.", "",
                            "Use this to preview what skills match a query before syncing."};
  tool.params = {query_param("Natural language query to search skills"),
                 limit_param("Maximum results to return (default: 10)", 10)};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::string query = args["query"].get<std::string>();
    const std::int64_t limit = args["limit"].get<std::int64_t>();
    // Delegates to search_skills_answer, which never throws a query failure out to the tool.
    std::string answer = co_await search_skills_answer(*context, std::move(query), limit);
    co_return mcp::ToolResult::success(std::move(answer));
  };
  return tool;
}

mcp::Tool list_active_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "list_active_skills";
  tool.description_lines = {"List currently synced skills in the skills folder.", "",
                            "Shows what skills are currently available to Claude Code."};
  // Reads the index only (it is replaced whole, so no lock is needed); an unreadable or
  // invalid one fails as a tool error.
  tool.handler = [context](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    // The index is read from the usable folder under the configured index file's name. For
    // example, an index_path of "/x/index.json" with folder "/s" reads "/s/index.json".
    co_return mcp::ToolResult::success(
        active_listing(core::_load_skill_index(usable.folder / context->index_path.filename())));
  };
  return tool;
}

mcp::Tool clear_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "clear_skills";
  tool.description_lines = {"Remove all synced skills from the skills folder.", "",
                            "Use this to clean up and start fresh.",
                            "Skills with a .protected marker file in their folder will NOT be removed."};
  // Failures (an unreadable index, a file operation, the lock staying held) are tool errors.
  tool.handler = [context](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    // The lock is held across server_clear_skills and released when `held` is destroyed as the
    // handler finishes.
    std::unique_ptr<core::SkillsFolderLock> held = co_await lock_folder(usable.folder, context->skills_path);
    co_return mcp::ToolResult::success(clear_report(core::server_clear_skills(*held)));
  };
  return tool;
}

mcp::Tool protect_skill_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "protect_skill";
  tool.description_lines = {"Mark a skill as protected so it won't be removed during sync or clear.", "",
                            "Creates a .protected marker file in the skill folder.",
                            "Use this for demo skills or essential skills that should always be available."};
  tool.params = {skill_name_param("Name of the skill folder to protect")};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string name = args["skill_name"].get<std::string>();
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    // Each of the three outcomes maps to its own answer; protected_now breaks out to the shared
    // success text.
    switch (core::protect_folder(usable.folder, name)) {
      case core::ProtectOutcome::no_folder:
        // The message names the configured skills_path, not the resolved usable folder.
        co_return mcp::ToolResult::success("Skill folder not found: " + name + "\nMake sure the skill exists in " +
                                           context->skills_path.string());
      case core::ProtectOutcome::already_protected:
        co_return mcp::ToolResult::success("Skill '" + name + "' is already protected.");
      case core::ProtectOutcome::protected_now: break;
    }
    co_return mcp::ToolResult::success("Protected skill: " + name +
                                       "\nThis skill will not be removed during sync or clear operations.");
  };
  return tool;
}

mcp::Tool unprotect_skill_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "unprotect_skill";
  tool.description_lines = {"Remove protection from a skill so it can be removed during sync or clear.", "",
                            "Removes the .protected marker file from the skill folder."};
  tool.params = {skill_name_param("Name of the skill folder to unprotect")};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string name = args["skill_name"].get<std::string>();
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    // Any false result from unprotect_folder gets the "not protected" text.
    if (!core::unprotect_folder(usable.folder, name)) {
      co_return mcp::ToolResult::success("Skill '" + name + "' is not protected (no .protected marker found).");
    }
    co_return mcp::ToolResult::success("Unprotected skill: " + name +
                                       "\nThis skill can now be removed during sync or clear operations.");
  };
  return tool;
}

mcp::Tool list_protected_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "list_protected_skills";
  tool.description_lines = {"List all protected skills that won't be removed during sync or clear."};
  tool.handler = [context](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
    const UsableFolder usable = usable_folder(*context);
    if (!usable.refusal.empty()) co_return mcp::ToolResult::success(usable.refusal);
    const std::optional<std::vector<std::string>> names = core::protected_folders(usable.folder);
    // std::nullopt means the folder does not exist. That is distinct from an empty list, which
    // gets protected_listing's hint instead.
    if (!names) co_return mcp::ToolResult::success("Skills folder does not exist yet.");
    co_return mcp::ToolResult::success(protected_listing(*names));
  };
  return tool;
}

}  // namespace velmaris::server
