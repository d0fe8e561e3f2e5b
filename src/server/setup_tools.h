// The setup tools: install_hook, uninstall_hook, set_search_strategy, get_search_strategy.
// They run the settings-file operations synchronously and answer with status texts; a
// file-system error reaches the client as a tool error.
#pragma once

#include <memory>

#include "lib/mcp/server.h"
#include "src/server/server.h"

namespace velmaris::server {

mcp::Tool install_hook_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool uninstall_hook_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool set_search_strategy_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool get_search_strategy_tool(std::shared_ptr<const ServerContext> context);

}  // namespace velmaris::server
