/*
 * Builds and starts the MCP server. create_mcp_server turns ServerOptions into one ServerContext
 * that every tool shares, then registers the tools of kToolTable on an mcp::Server. run_server
 * goes from a ServerConfig through the update notice, the optional embedding warm-up, the driver
 * and that build, and ends in one of three transports. http_options carries the configured host,
 * origins and token into the HTTP middleware, and make_room_for_connections sizes the descriptor
 * limit for that middleware. The order of these steps matters: the skills folder is created during
 * the build, before the transport name is checked, so an unknown transport still leaves the folder
 * behind.
 */
#include "src/server/server.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "src/config/environment.h"
#include "src/config/skills_location.h"
#include "src/server/cypher_tools.h"
#include "src/server/review_tools.h"
#include "src/server/semantic_tools.h"
#include "src/server/setup_tools.h"
#include "src/server/skill_tools.h"
#include "src/server/update_tool.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::server {
namespace {

using ToolFactory = mcp::Tool (*)(std::shared_ptr<const ServerContext>);

// A row's naming decides whether the namespace prefix goes in front of the tool name. A row
// offered only when writes are allowed is marked not offered on a read-only server.
enum class Naming { prefixed, bare };
enum class OfferedWhen { always, writes_allowed };

// One row per tool, in registration order; adding a tool is adding its row.
struct ToolRow {
  Naming naming;
  OfferedWhen offered;
  ToolFactory make;
};

// Registration order is listing order, and the tests expect exactly this sequence with the schema
// tool first. Only the three Cypher tools carry the namespace prefix, and only write_tool depends
// on writes being allowed.
constexpr ToolRow kToolTable[] = {
    {Naming::prefixed, OfferedWhen::always, schema_tool},
    {Naming::prefixed, OfferedWhen::always, read_tool},
    {Naming::prefixed, OfferedWhen::writes_allowed, write_tool},
    {Naming::bare, OfferedWhen::always, sync_skills_tool},
    {Naming::bare, OfferedWhen::always, search_skills_tool},
    {Naming::bare, OfferedWhen::always, list_active_skills_tool},
    {Naming::bare, OfferedWhen::always, clear_skills_tool},
    {Naming::bare, OfferedWhen::always, protect_skill_tool},
    {Naming::bare, OfferedWhen::always, unprotect_skill_tool},
    {Naming::bare, OfferedWhen::always, list_protected_skills_tool},
    {Naming::bare, OfferedWhen::always, index_skills_tool},
    {Naming::bare, OfferedWhen::always, semantic_search_tool},
    {Naming::bare, OfferedWhen::always, warmup_semantic_tool},
    {Naming::bare, OfferedWhen::always, install_hook_tool},
    {Naming::bare, OfferedWhen::always, uninstall_hook_tool},
    {Naming::bare, OfferedWhen::always, set_search_strategy_tool},
    {Naming::bare, OfferedWhen::always, get_search_strategy_tool},
    {Naming::bare, OfferedWhen::always, scan_skill_tool},
    {Naming::bare, OfferedWhen::always, improve_skill_tool},
    {Naming::bare, OfferedWhen::always, check_skill_remote_tool},
    {Naming::bare, OfferedWhen::always, check_updates_tool},
};


// Every log line of the start goes to the server logger, which the tests capture under the name
// mcp_velmaris.
vlog::Logger& logger() { return config::server_logger(); }

// Fields left unset in the config keep the mcp::HttpOptions defaults. The bearer token is copied
// even when it is empty; run_server gives its own warning about an empty token on a non-loopback
// host.
mcp::HttpOptions http_options(const config::ServerConfig& config, const StartHooks& hooks) {
  mcp::HttpOptions options;
  if (config.host) options.host = *config.host;
  if (config.port) options.port = static_cast<unsigned short>(*config.port);
  if (config.path) options.path = *config.path;
  // Cross-origin requests: exactly the configured origins, methods GET and POST, any header.
  options.allow_origins = config.allow_origins;
  // Trusted hosts: a Host outside the list is refused before the endpoint.
  options.allowed_hosts = config.allowed_hosts;
  options.on_listening = hooks.on_listening;
  options.bearer_token = config.server_token;
  // Test-only, not a user setting: VELMARIS_TEST_IO_TIMEOUT_MS and VELMARIS_TEST_SESSION_IDLE_MS
  // set the HTTP read/write deadline and the expiry of idle sessions, so that the
  // cross-process tests see a cut-off or an expiry in seconds rather than minutes. A value
  // that is not a positive integer of milliseconds keeps the default.
  // VELMARIS_TEST_MAX_SESSIONS, likewise, the size of the session table.
  const config::Environment& env = config::process_environment();
  // Accepts only a whole decimal int64 above zero. "250" gives 250, while "0", "-5", "12ms" or an
  // absent variable give nullopt, so the option keeps its default.
  auto positive = [&env](std::string_view name) -> std::optional<std::int64_t> {
    const std::optional<std::string> text = env.get(name);
    if (!text) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size() && n > 0) return n;
    return std::nullopt;
  };
  if (auto n = positive("VELMARIS_TEST_IO_TIMEOUT_MS")) options.io_timeout = std::chrono::milliseconds(*n);
  if (auto n = positive("VELMARIS_TEST_SESSION_IDLE_MS")) options.session_idle_timeout = std::chrono::milliseconds(*n);
  if (auto n = positive("VELMARIS_TEST_MAX_SESSIONS")) options.max_sessions = static_cast<std::size_t>(*n);
  return options;
}

// Descriptors kept apart from the HTTP connections: the driver's pool, files, the listener.
constexpr rlim_t kReservedDescriptors = 256;

// Raises the soft descriptor limit so that `connections` open connections fit beside the
// reserve, as far as the hard limit allows; says so when they cannot fit.
void make_room_for_connections(std::size_t connections) {
  rlimit limit{};
  // When the limit cannot even be read, the limit is left as it is and nothing is logged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Worked case: 1000 connections want 1256 descriptors. With a soft limit of 1024 and a hard
  // limit of 4096, the soft limit becomes 1256 and nothing is logged. With a hard limit of 1100,
  // it becomes 1100 and the warning follows.
  const rlim_t wanted = static_cast<rlim_t>(connections) + kReservedDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // An unlimited hard limit lets the soft limit reach exactly `wanted`; a finite hard limit caps
    // it.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    // Only a successful setrlimit updates `limit`, so the check below sees the limit actually in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    logger().warning("Warning: The file descriptor limit (" + std::to_string(limit.rlim_cur) + ") is below the " +
                     std::to_string(connections) + " connections the server admits plus its own needs; " +
                     "beyond it new connections wait until others close.");
  }
}

}  // namespace

std::string format_namespace(std::string_view namespace_) {
  if (namespace_.empty()) return "";
  if (namespace_.back() == '-') return std::string(namespace_);
  return std::string(namespace_) + "-";
}

std::filesystem::path normalized_path(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The `<=` lets the loop also take the segment after the last separator, even an empty one.
  // "a//./b/" yields a, empty, ".", b and empty, of which only a and b survive.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // ".." segments are kept as they are, and an absolute path with no segment left becomes "/".
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path with nothing left, such as "./", reads as "." rather than empty.
  if (out.empty()) out = ".";
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  // Only ASCII letters are lowered, so "LocalHost" matches. Brackets come off before parsing, so
  // "[::1]" parses as ::1.
  for (char& c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(h, ec);
  // The empty host and any name other than localhost that is not a literal address count as not
  // loopback; no name lookup is made.
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The rule is checked again on every call, so a refused folder logs its warning each time a tool
// asks.
UsableFolder usable_folder(const ServerContext& context) {
  config::SkillsFolderPlace place = config::check_skills_folder(context.skills_path, config::process_environment());
  if (place.allowed()) return {std::move(place.folder), {}};
  std::string refusal = "Not using the skills folder " + context.skills_path.string() + ": " + place.refusal;
  logger().warning(refusal);
  return {{}, std::move(refusal)};
}

McpServer create_mcp_server(std::shared_ptr<bolt::Driver> driver, const ServerOptions& options) {
  // The context is mutable only here; the tools receive it through built.context as a pointer to
  // const.
  auto context = std::make_shared<ServerContext>();
  context->driver = std::move(driver);
  context->database = options.database;
  context->namespace_prefix = format_namespace(options.namespace_);
  context->read_timeout = options.read_timeout;
  context->token_limit = options.token_limit;
  context->writes_allowed = !options.read_only;
  context->default_sample_size = options.config_sample_size;
  // The path is normalized before the folder check, so the check, the directory creation and
  // index_path all see one spelling of the path.
  context->skills_path = normalized_path(options.skills_folder);
  // Never made through a link planted in the project; each folder tool then says why it does
  // not work on the folder.
  if (const config::SkillsFolderPlace place =
          config::check_skills_folder(context->skills_path, config::process_environment());
      place.allowed()) {
    std::filesystem::create_directories(place.folder);
  } else {
    config::server_logger().warning("Not creating the skills folder: " + place.refusal);
  }
  // Derived from skills_path, not from the checked folder. "x/deep//skills/" gives
  // "x/deep/skills/.velmaris-index.json".
  context->index_path = context->skills_path / skills_folder::kIndexName;
  context->graph_settings = options.graph_settings;

  McpServer built;
  built.context = context;
  built.server = std::make_unique<mcp::Server>(
      mcp::ServerInfo{.name = "mcp-velmaris", .version = options.version, .logger = "mcp_velmaris"});
  for (const ToolRow& row : kToolTable) {
    // Each factory receives the same context pointer, so all tools read the one context.
    mcp::Tool tool = row.make(built.context);
    if (row.naming == Naming::prefixed) tool.name = context->namespace_prefix + tool.name;
    // On a read-only server the write tool is still added, only marked not offered.
    if (row.offered == OfferedWhen::writes_allowed && !context->writes_allowed) tool.offered = mcp::Offered::no;
    built.server->add_tool(std::move(tool));
  }
  return built;
}

void run_server(const config::ServerConfig& config, std::string_view version, const StartHooks& hooks) {
  logger().info("Starting Velmaris MCP Server");

  // The update notice of the release check: synchronously, and it never stops the start.
  log_update_notice(version);

  // The embedding warm-up, when asked for; it never stops the start.
  if (config.preload_embeddings) preload_embeddings();

  // The concurrency hint 1 matches the single thread on which the driver and every tool call run.
  boost::asio::io_context io(1);
  // No connection is attempted here; an unreachable database shows in the first tool call.
  auto created = bolt::Driver::create(io.get_executor(), config.db_url,
                                      bolt::Auth{config.username, config.password});
  // A URI the driver refuses stops the start before the server is built, so in that case no folder
  // is created.
  if (!created.ok()) {
    const std::string text = created.error().text();
    logger().error(text);
    throw StartError(text);
  }
  std::shared_ptr<bolt::Driver> driver = std::move(created).value();

  // Built before the transport is known; the stdio branch does not use it.
  const mcp::HttpOptions middleware = http_options(config, hooks);

  ServerOptions options;
  options.database = config.database;
  options.namespace_ = config.namespace_;
  options.read_timeout = config.read_timeout;
  options.token_limit = config.token_limit;
  options.read_only = config.read_only;
  options.config_sample_size = config.schema_sample_size;
  options.skills_folder = config.skills_folder;
  options.version = std::string(version);
  options.graph_settings = {.uri = config.db_url, .username = config.username, .password = config.password,
                            .database = config.database};
  // Creates the skills folder, which is why an unknown transport fails only after the folder
  // exists.
  McpServer built = create_mcp_server(driver, options);

  // Used for the log lines only. An unset host or port reads as "None", as in "None:8000".
  const std::string address = config.host.value_or("None") + ":" + (config.port ? std::to_string(*config.port) : "None");
  if (config.transport == "http" || config.transport == "sse") {
    // An empty or unset host counts as non-loopback here, so it also warns when no token is set.
    if (config.server_token.empty() && !is_loopback_host(config.host.value_or(""))) {
      logger().warning("Warning: Serving on " + config.host.value_or("None") +
                       ", which is not a loopback address, without a server token: anyone who can reach it can "
                       "use every tool. Set VELMARIS_SERVER_TOKEN or --server-token-file.");
    }
    // Only the two HTTP transports raise the descriptor limit; stdio leaves it alone.
    make_room_for_connections(middleware.max_connections);
  }
  mcp::ServeResult served;
  // Transport names are compared case-sensitively, so "HTTP" falls through to the error branch.
  if (config.transport == "http") {
    logger().info("Running Velmaris MCP Server with HTTP transport on " + address + "...");
    served = mcp::serve_streamable_http(*built.server, io, middleware);
  } else if (config.transport == "stdio") {
    logger().info("Running Velmaris MCP Server with stdio transport...");
    served = mcp::serve_stdio(*built.server, io);
  } else if (config.transport == "sse") {
    logger().info("Running Velmaris MCP Server with SSE transport on " + address + "...");
    served = mcp::serve_sse(*built.server, io, middleware);
  } else {
    const std::string text =
        "Invalid transport: " + config.transport + " | Must be either 'stdio', 'sse', or 'http'";
    logger().error(text);
    throw StartError(text);
  }
  // A transport that failed to start is logged and rethrown as StartError with the same text.
  if (!served.ok()) {
    logger().error(served.error);
    throw StartError(served.error);
  }
}

}  // namespace velmaris::server
