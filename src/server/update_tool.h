// The release check in the server: the MCP tool `check_updates` and the
// start-up notice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mcp/server.h"
#include "src/update/release_check.h"

namespace velmaris::server {

struct ServerContext;

// The report text of `check_updates` for the running `version` and the check's result.
std::string check_updates_text(std::string_view version, const std::optional<update::UpdateInfo>& info);

// `check_updates`: no parameters; runs check_for_updates with the program's version on a
// thread of its own, so the event loop serves other calls meanwhile. Never fails: any
// failure of the check gives the up-to-date text.
mcp::Tool check_updates_tool(std::shared_ptr<const ServerContext> context);

// Step 2 of the server start: the release check, synchronously; with an update an INFO
// record on mcp_velmaris. Every failure is ignored without a record.
void log_update_notice(std::string_view version) noexcept;

}  // namespace velmaris::server
