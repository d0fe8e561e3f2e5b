/*
 * Builds four MCP tools that change or read the prompt hook's entry in a settings file. Each tool
 * bundles a name, description lines, parameters and a coroutine handler. The handler reads its
 * arguments, calls one host:: settings operation with host::process_context(), and turns the
 * returned JSON result into a status text. Every branch in these handlers returns through
 * ToolResult::success, so a refused argument or a failed operation reaches the client as a plain
 * text answer. Only install_hook captures the server context, and it uses it to pass on the
 * configured skills path.
 */
#include "src/server/setup_tools.h"

#include <optional>
#include <string>

#include "src/host/host.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// Check and cross marks that start the success and failure texts below.
const char* const kCheck = "\u2713";
const char* const kCross = "\u2717";

// A string parameter carrying `default_value` as its JSON default. The handlers read these
// parameters with get<std::string>() and do not check first whether they are present.
mcp::Param text_param(const char* name, const char* description, const char* default_value) {
  return {.name = name, .type = mcp::Type::string, .description = description, .default_value = mcp::Json(default_value)};
}

// The default is the empty text, which project_root() turns into std::nullopt before the value
// reaches the host.
mcp::Param project_root_param() {
  return text_param("project_root", "Project root directory (default: current directory)", "");
}

// An empty project root is passed on as absent: the server's working directory.
std::optional<std::string> project_root(const mcp::Json& args) {
  std::string root = args["project_root"].get<std::string>();
  if (root.empty()) return std::nullopt;
  return root;
}

// Reads `key` from a host result as text through py_str. A missing member or a JSON null yields
// `fallback`; for example, a failed install whose result has no "message" reads "Failed to install
// hook: Unknown error".
std::string member(const json::Value& result, const char* key, const char* fallback) {
  auto it = result.find(key);
  if (it == result.end() || it->is_null()) return fallback;
  return json::py_str(*it);
}

// A result without a "success" member counts as a failure.
bool succeeded(const json::Value& result) { return result.value("success", false); }

// Returns the refusal text for any scope other than the two accepted ones, and nothing for those
// two. The comparison is exact, so "Local" or "GLOBAL" is refused.
std::optional<std::string> refused_scope(const std::string& scope) {
  if (scope == "local" || scope == "global") return std::nullopt;
  return "Invalid scope: " + scope + ". Use 'local' or 'global'.";
}

}  // namespace

// The handler captures the shared context, which keeps it alive for as long as the tool's handler
// exists.
mcp::Tool install_hook_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "install_hook";
  tool.description_lines = {"Install UserPromptSubmit hook for automatic skill sync.", "",
                            "This configures Claude Code to automatically sync relevant skills",
                            "from Neo4j whenever the user submits a prompt.", "",
                            "After installation, restart Claude Code to activate the hook."};
  tool.params = {text_param("scope",
                            "Where to install: 'local' for .claude/settings.json (project) or 'global' for "
                            "~/.claude/settings.json",
                            "local"),
                 project_root_param()};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string scope = args["scope"].get<std::string>();
    // A refused scope ends the call with the refusal text, before any settings file is touched.
    if (auto refused = refused_scope(scope)) co_return mcp::ToolResult::success(*refused);
    // The server's skills folder as configured: a relative one stays relative.
    const json::Value r = host::install_velmaris_hook(scope, project_root(args), context->skills_path.string(),
                                                      host::process_context());
    // The checks run in order: failure first, then a timeouts correction, then an existing
    // install, and only then the fresh-install text. A result that has both timeouts_corrected and
    // already_installed therefore gets the correction text.
    if (!succeeded(r)) co_return mcp::ToolResult::success("Failed to install hook: " + member(r, "message", "Unknown error"));
    if (r.value("timeouts_corrected", false)) {
      co_return mcp::ToolResult::success(std::string(kCheck) + " " + member(r, "message", "") +
                                         "\n\nRestart Claude Code to apply the change.");
    }
    if (r.value("already_installed", false)) co_return mcp::ToolResult::success("Hook already installed in " + member(r, "path", ""));
    // The path and command come from the host result; a missing command shows "N/A" and a missing
    // path shows nothing.
    co_return mcp::ToolResult::success(std::string(kCheck) + " Installed UserPromptSubmit hook!\nPath: " +
                                       member(r, "path", "") + "\nCommand: " + member(r, "command", "N/A") +
                                       "\n\nRestart Claude Code to activate automatic skill sync.");
  };
  return tool;
}

// Unlike install_hook, this tool passes no skills path to the host; it needs only the scope and
// the project root.
mcp::Tool uninstall_hook_tool(std::shared_ptr<const ServerContext>) {
  mcp::Tool tool;
  tool.name = "uninstall_hook";
  tool.description_lines = {"Remove UserPromptSubmit hook to disable automatic skill sync.", "",
                            "After uninstallation, restart Claude Code for changes to take effect."};
  tool.params = {text_param("scope", "Where to uninstall from: 'local' or 'global'", "local"), project_root_param()};
  tool.handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string scope = args["scope"].get<std::string>();
    if (auto refused = refused_scope(scope)) co_return mcp::ToolResult::success(*refused);
    const json::Value r = host::uninstall_velmaris_hook(scope, project_root(args), host::process_context());
    // A failure shows the cross mark followed by the host's message, or by nothing when the
    // message is missing or null.
    if (!succeeded(r)) co_return mcp::ToolResult::success(std::string(kCross) + " " + member(r, "message", ""));
    co_return mcp::ToolResult::success(std::string(kCheck) + " " + member(r, "message", "") +
                                       "\n\nRestart Claude Code for changes to take effect.");
  };
  return tool;
}

mcp::Tool set_search_strategy_tool(std::shared_ptr<const ServerContext>) {
  mcp::Tool tool;
  tool.name = "set_search_strategy";
  tool.description_lines = {
      "Set the search strategy used by the automatic skill sync hook.",
      "",
      "Strategies:",
      "- smart: Tries exact name match first, then fulltext. Fast (~200ms). Best for direct matches.",
      "- semantic: Uses vector embeddings for similarity search. Slower but finds related concepts.",
      "- fulltext: Uses Lucene fuzzy matching. Fast but keyword-based only.",
      "",
      "Changes take effect after restarting Claude Code."};
  // The strategy is the only required parameter among these setup tools and has no default.
  tool.params = {{.name = "strategy",
                  .type = mcp::Type::string,
                  .description = "Search strategy: 'smart' (name match + fulltext), 'semantic' (vector similarity), "
                                 "'fulltext' (Lucene index)",
                  .required = mcp::Required::yes},
                 text_param("scope", "Where to update: 'local' or 'global'", "local"), project_root_param()};
  tool.handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string strategy = args["strategy"].get<std::string>();
    // Checked here against the three names before the host is called. Any other text, including a
    // different letter case such as "Smart", gets the list of valid options instead.
    if (strategy != "smart" && strategy != "semantic" && strategy != "fulltext") {
      co_return mcp::ToolResult::success("Invalid strategy: " + strategy + "\nValid options: smart, semantic, fulltext");
    }
    // The scope is passed on unchecked; a value other than "global" means the project's file.
    const json::Value r = host::set_hook_search_strategy(strategy, args["scope"].get<std::string>(), project_root(args),
                                                         host::process_context());
    if (!succeeded(r)) co_return mcp::ToolResult::success(std::string(kCross) + " " + member(r, "message", ""));
    // The reported strategy is the validated argument, not a value read back from the host result.
    co_return mcp::ToolResult::success(std::string(kCheck) + " Search strategy set to: " + strategy + "\nPath: " +
                                       member(r, "path", "") + "\n\nRestart Claude Code for changes to take effect.");
  };
  return tool;
}

mcp::Tool get_search_strategy_tool(std::shared_ptr<const ServerContext>) {
  mcp::Tool tool;
  tool.name = "get_search_strategy";
  tool.description_lines = {"Get the current search strategy used by the automatic skill sync hook."};
  tool.params = {text_param("scope", "Where to check: 'local' or 'global'", "local"), project_root_param()};
  tool.handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    // The scope goes to the host as given; this handler makes no refused_scope check.
    const json::Value r =
        host::get_hook_search_strategy(args["scope"].get<std::string>(), project_root(args), host::process_context());
    if (!succeeded(r)) co_return mcp::ToolResult::success(std::string(kCross) + " " + member(r, "message", ""));
    // The strategy and path come from the result; a missing or null member shows as empty text
    // after its label.
    co_return mcp::ToolResult::success("Current search strategy: " + member(r, "strategy", "") + "\nPath: " +
                                       member(r, "path", ""));
  };
  return tool;
}

}  // namespace velmaris::server
