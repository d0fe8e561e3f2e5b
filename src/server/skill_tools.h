// The skill folder tools: sync_skills, search_skills, list_active_skills, clear_skills,
// protect_skill, unprotect_skill and list_protected_skills, on the server's skills folder and
// index (the same folder, index and markers as the hook side).
//
// The search query is the only wait of sync_skills and search_skills. The tools that change
// the folder (sync_skills, clear_skills) then take the folder's lock, the one the hook side
// takes, so a prompt hook and a tool call never interleave on one folder; the lock is waited
// for on a timer, so other calls go on meanwhile, and for kFolderLockWait at most. Once held,
// clear_skills's folder work runs without yielding; sync_skills's runs off the loop, with the
// pre-use scan the prompt hook's sync runs (pre_use_scan.h) inside its write: blocked skills
// lose their SKILL.md and never enter the index, warned ones get the banner; once the folder is
// let go the verdicts go to the graph over a connection of the server's settings, and the
// answer names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/json.h"
#include "lib/mcp/server.h"
#include "src/core/metrics.h"
#include "src/core/skills_folder.h"

namespace velmaris::server {

struct ServerContext;

// How long a tool waits for another operation on the folder to finish. Past it, sync_skills
// answers "Error syncing skills: {reason}" with its metrics and clear_skills fails as a tool
// error; the folder and the index are left as they are.
inline constexpr std::chrono::seconds kFolderLockWait{10};

// What the pre-use scan of a sync_skills call did: the skills it blocked (SKILL.md deleted,
// left out of the index and of the synced list) and those it warned about (banner put in),
// each as "{name} ({severity})"; `failure` the error that ended the scan step, if any.
struct SyncScanSummary {
  std::vector<std::string> blocked;
  std::vector<std::string> warned;
  std::string failure;
};

// The texts of the tools, from what their work gave. The sync report lists, after the
// protected skills and only when there are any, "Blocked by the security scan ({k}):",
// "Warned by the security scan ({w}):" and "Security scan failed: {error}".
std::string sync_report(std::string_view query, const core::ServerSyncOutcome& outcome,
                        const core::ServerSyncMetrics& metrics, const SyncScanSummary& scan = {});
// `rows` as the preview query gives them (name, title, description, subjects, tags, score).
std::string search_listing(std::string_view query, const std::vector<json::Value>& rows);
// `index` as _load_skill_index gives it.
std::string active_listing(const json::Value& index);
std::string clear_report(const core::ClearOutcome& outcome);
std::string protected_listing(const std::vector<std::string>& names);

// What search_skills answers for `query` and `limit`: the listing, or "Error searching
// skills: {error}" (logged) when the search fails.
boost::asio::awaitable<std::string> search_skills_answer(const ServerContext& context, std::string query,
                                                         std::int64_t limit);

mcp::Tool sync_skills_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool search_skills_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool list_active_skills_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool clear_skills_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool protect_skill_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool unprotect_skill_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool list_protected_skills_tool(std::shared_ptr<const ServerContext> context);

}  // namespace velmaris::server
