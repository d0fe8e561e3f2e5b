// The MCP server "mcp-velmaris": its start sequence, the values every tool shares and the
// tool table.
//
// Threads: everything runs on the one thread that runs the start's io_context; the shared
// driver and every tool call live on it. Only the release check, the embedding calls and the
// scans (sync_skills' pre-use scan, the review tools' work) run on worker threads of their own,
// whose results the calls await on the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/bolt/driver.h"
#include "lib/mcp/server.h"
#include "src/config/neo4j_settings.h"
#include "src/config/server_config.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::server {

// Fixed by create_mcp_server; nothing in it changes while the server runs.
struct ServerContext {
  std::shared_ptr<bolt::Driver> driver;  // the one driver all tool calls share
  std::string database = "neo4j";
  std::string namespace_prefix;  // format_namespace of the configured namespace
  std::int64_t read_timeout = 30;  // seconds, the read tool's transaction timeout
  std::optional<std::int64_t> token_limit;  // absent: no cap
  bool writes_allowed = true;
  std::int64_t default_sample_size = 1000;
  std::filesystem::path skills_path = ".claude/skills";
  std::filesystem::path index_path = skills_path / skills_folder::kIndexName;
  // The server's own connection settings, for the scan verdicts sync_skills stores on the
  // graph (the report makes a connection of its own).
  config::Neo4jSettings graph_settings;
};

// The server's skills folder as config::check_skills_folder gives it, or, in `refusal`, the
// tool's answer when that rule refuses it (logged as a warning too). Every tool that reads or
// changes the folder asks this first and works on `folder`.
struct UsableFolder {
  std::filesystem::path folder;
  std::string refusal;
};
UsableFolder usable_folder(const ServerContext& context);

// The tool-name prefix: "" for "", the namespace itself when it ends with "-", else
// namespace + "-".
std::string format_namespace(std::string_view namespace_);

// A path as it reads once repeated separators are collapsed and "." segments and a trailing
// separator dropped ("a//./b/" -> "a/b", "./" -> "."); relative paths stay relative.
std::filesystem::path normalized_path(std::string_view text);

// Whether the HTTP transports' host only reaches this machine: "localhost" or a loopback
// address (127.0.0.0/8, ::1, also bracketed or IPv4-mapped). Any other name counts as not.
bool is_loopback_host(std::string_view host);

// The arguments of create_mcp_server after the driver, with their defaults.
struct ServerOptions {
  std::string database = "neo4j";
  std::string namespace_;
  std::int64_t read_timeout = 30;
  std::optional<std::int64_t> token_limit;
  bool read_only = false;
  std::int64_t config_sample_size = 1000;
  std::string skills_folder = ".claude/skills";
  std::string version;  // the server version sent in the handshake
  config::Neo4jSettings graph_settings;  // where sync_skills stores its scan verdicts
};

// A built server, not yet serving; holds the context its tools read.
struct McpServer {
  std::shared_ptr<const ServerContext> context;
  std::unique_ptr<mcp::Server> server;
};

// Builds the context, creates the skills folder (with missing parents; throws
// std::filesystem::filesystem_error when it cannot) and registers the tools in table order,
// the write tool offered only when writes are allowed.
McpServer create_mcp_server(std::shared_ptr<bolt::Driver> driver, const ServerOptions& options);

// The start failed (unknown transport, malformed database URI); what() is the text logged.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the start sequence reports what it does; the defaults are the real steps.
struct StartHooks {
  // Called once the socket of an HTTP transport listens, with its port.
  std::function<void(unsigned short)> on_listening{};
};

// Runs the start sequence for `config` and serves until the transport stops. Throws
// StartError for an unknown transport (after the skills folder was created) and when the
// transport could not start (an address that cannot be bound).
void run_server(const config::ServerConfig& config, std::string_view version, const StartHooks& hooks = {});

}  // namespace velmaris::server
