// The command tree of `velmaris`: parsing, help, dispatch and exit statuses. One table of the
// hook subcommands drives the parser, the help and the dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "src/config/server_config.h"

namespace velmaris::cli {

inline constexpr std::string_view kVersion = VELMARIS_VERSION;

// Options of the hook subcommands; each subcommand fills only the members it declares.
struct HookOptions {
  bool debug = false;
  std::optional<std::string> skills_folder;
  std::optional<std::string> db_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  bool no_semantic = false;
  std::optional<std::string> strategy;
  std::int64_t limit = 25;
  std::optional<bool> scan;  // absent when --scan is not given
  bool no_scan = false;
  std::optional<std::string> scan_threshold;
  std::optional<bool> behavioral;  // absent when --behavioral is not given
  bool no_behavioral = false;
  bool warmup = false;
  std::string scope = "local";
  std::optional<std::string> project_root;
};

struct CommandLine;

// A leaf command's handler; its return value is the process exit status.
using Handler = std::function<int(const CommandLine&)>;

// The parsed command line of the chosen path.
struct CommandLine {
  std::optional<std::string> command;       // "hook", "update" or absent (the server)
  std::optional<std::string> hook_command;  // the hook subcommand's name, or absent
  bool licenses = false;
  config::ServerArgs server;  // the top-level options
  HookOptions hook;
  Handler handler;  // bound to the chosen leaf command; empty for a bare `hook`
};

// Where the command line sends its text; the process streams by default.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Handlers of the commands, replaceable for tests. A member left empty answers that the
// command is not available in this build (status 1).
struct Handlers {
  Handler licenses;  // --licenses
  Handler server;
  Handler update;
  Handler version_notice;  // prints what follows the version line (the update notice)
  Handler hook_sync, hook_scan, hook_clear, hook_list, hook_status, hook_install,
      hook_uninstall, hook_fix_mcp, hook_update_check, hook_name_indexes;
};

// The handlers of this build.
Handlers default_handlers(Streams streams);

// Parses `args` (without the program name) and dispatches. Returns the exit status:
// 0 success or help, 1 a failure, 2 a usage error (usage line and error on `err`).
int run(const std::vector<std::string>& args, const Handlers& handlers, Streams streams);

// Prints the third-party notices of the first candidate that exists: `dir/THIRD-PARTY-NOTICES`,
// then the same name in dir's parent. Returns 0 when printed, 1 (with a hint how to make the
// file) when none exists.
int print_licenses(const std::string& installation_dir, Streams streams);

}  // namespace velmaris::cli
