// The skill review tools: scan_skill (the local scan, reported to the graph), improve_skill
// (the portal's rewriter) and check_skill_remote (the portal's remote scanner). Each answers
// with one text; none raises a tool error for the failures it describes. The work of every
// call runs off the event loop, so other calls are served meanwhile. Each reads the skill from
// the folder usable_folder gives, so none reads through a link planted in the project (nor
// sends what it would find there to the portal). The portal tools read the
// API token (VELMARIS_API_TOKEN) at each call, send it over HTTPS only and never log it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/json/json.h"
#include "lib/mcp/server.h"
#include "src/config/environment.h"
#include "src/scanner/scan.h"
#include "src/server/server.h"

namespace velmaris::server {

// The portal's base URL is a deployment setting: VELMARIS_PORTAL_URL when set and not blank,
// else the first line of the file `portal-url` in the installation directory (the build
// writes it from the CMake option VELMARIS_PORTAL_URL); surrounding blanks and trailing "/"
// removed. nullopt when neither gives one: the portal tools then say so.
inline constexpr const char* kPortalUrlVariable = "VELMARIS_PORTAL_URL";
inline constexpr const char* kPortalUrlFile = "portal-url";
std::optional<std::string> portal_url(const config::Environment& env, const std::filesystem::path& installation_dir);

// The answer texts, for the tools and their tests.
std::string scan_report_text(const scanner::SkillScanResult& result);
// `body` is the portal's answer with status 200; throws std::exception when it is not a JSON
// object or a member has an unexpected type.
std::string improvement_text(const std::string& skill_name, const std::string& skill_file, const std::string& body);
std::string remote_scan_text(const std::string& skill_name, const std::string& body);
std::string missing_token_text(const std::string& purpose, const std::string& token_page);

mcp::Tool scan_skill_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool improve_skill_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool check_skill_remote_tool(std::shared_ptr<const ServerContext> context);

}  // namespace velmaris::server
