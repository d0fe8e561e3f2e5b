/*
 * Builds a fresh CLI11 command tree on each call to run, parses the arguments into a ParseState,
 * and hands the resulting CommandLine to one member of a Handlers set, whose int result becomes
 * the exit status. The server options sit on the top level. The hook leaves are added from the
 * kHookCommands table, and update takes no options. Help and --version throw as soon as the parser
 * reads them, so run's catch clauses settle help, version and usage errors by whichever came first
 * on the line. Integer options and the --scan and --behavioral flags are staged in ParseState and
 * copied into the CommandLine only after a successful parse.
 */
#include "src/cli/cli.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>

#include "src/cli/hook_scan.h"
#include "src/cli/hook_sync.h"
#include "src/cli/maintenance.h"
#include "src/cli/update_commands.h"
#include "src/config/installation.h"
#include "lib/text/python_text.h"
#include "src/server/server.h"

namespace velmaris::cli {
namespace {

// First line of the top-level help; the tests look for its start.
constexpr const char* kDescription = "Velmaris - Neo4j-powered skill management for Claude Code";

// Footer of the top-level help only. run sets it after every subcommand is added so none of them
// copies it, and the HelpTexts test matches this text exactly.
constexpr const char* kEpilog =
    "Examples:\n"
    "  # Run MCP server\n"
    "  velmaris --transport stdio\n"
    "  velmaris --transport http --server-port 8080\n"
    "\n"
    "  # Hook commands (called by Claude Code)\n"
    "  velmaris hook sync              # Sync skills based on prompt (stdin)\n"
    "  velmaris hook clear             # Remove all non-protected skills\n"
    "  velmaris hook list              # Show active skills\n"
    "  velmaris hook status            # Show connection status\n"
    "\n"
    "  # Updates\n"
    "  velmaris update                 # Check for new versions";

// The command line is read from left to right, and the first of a usage error, --help and
// --version decides: value checks run as each option is read, and --help and --version act as
// soon as they are met, unless a word the parser could not place came before them (a command
// or subcommand outside the table: that error comes first).

// Thrown by the --version flag as soon as it is met.
struct VersionRequested {};

// Thrown by -h/--help as soon as it is met; `level` is the command level it was given at.
struct HelpRequested {
  // The level whose help is printed; run prefixes its usage line with the names of the levels
  // above it.
  const CLI::App* level;
};

// Throws the usage error of an unplaced word (one not starting with "-") that `level` or a level
// above it was left with so far; unknown options keep their error for the end of the parse.
void refuse_earlier_stray_word(const CLI::App* level) {
  // Walks from the given level up to the root, so a stray word left at a level above also blocks
  // help given at hook sync.
  for (const CLI::App* a = level; a != nullptr; a = a->get_parent()) {
    std::vector<std::string> words;
    for (const std::string& left : a->remaining()) {
      // Words starting with '-' are unknown options, which CLI11 reports itself at the end of the
      // parse; an empty argument counts as a stray word.
      if (left.empty() || left.front() != '-') words.push_back(left);
    }
    // Only the lowest level that holds stray words reports. For `hook sync extra --help` that is
    // sync, with "extra", and run turns the ExtrasError into status 2.
    if (!words.empty()) throw CLI::ExtrasError(a->get_name(), std::move(words));
  }
}

// Makes the level's -h/--help act when met.
void help_when_met(CLI::App& level) {
  // The level is captured as a pointer so the throw names this level and not the one the parser is
  // in later.
  const CLI::App* at = &level;
  // With trigger_on_parse the callback runs the moment -h/--help is read, so any words after it
  // are never examined.
  level.get_help_ptr()->trigger_on_parse()->each([at](const std::string&) {
    refuse_earlier_stray_word(at);
    throw HelpRequested{at};
  });
}

// Checks the option's value as soon as it is read. A repeat is refused, as for every other
// option: the parser reads a repeat of an option checked this way afresh, so it counts here.
CLI::Option* checked_when_read(CLI::Option* option) {
  // Shared, so every copy of the callback counts the same readings; each option gets its own
  // counter.
  auto times = std::make_shared<std::size_t>(0);
  return option->trigger_on_parse()->each([option, times](const std::string&) {
    // The second reading throws AtMost with the count, 2 for `--server-port 1 --server-port 2`,
    // which run reports as a usage error.
    if (++*times > 1) throw CLI::ArgumentMismatch::AtMost(option->get_name(), 1, *times);
  });
}

// An integer option held as text until parsing is done, so the accepted forms are ours.
struct IntOption {
  // The raw text of the option; only text that text::parse_int accepts passes the validator,
  // including " 8_080 " as the tests show.
  std::string text;
  // Null until add_int registers the option; int_value reads null as not given.
  CLI::Option* option = nullptr;
};

// Rejects any value parse_int cannot read, with the message built here; the empty second argument
// leaves the validator without a description.
CLI::Validator int_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (::text::parse_int(value)) return {};
        return "invalid int value: '" + value + "'";
      },
      "");
}

CLI::Option* add_int(CLI::App& app, const std::string& name, IntOption& holder,
                     const std::string& help) {
  // The option is bound to the holder's text, checked with int_validator, shown as INT in the help
  // and refused when repeated.
  holder.option =
      checked_when_read(app.add_option(name, holder.text, help)->check(int_validator())->type_name("INT"));
  return holder.option;
}

// Absent when the option was never registered or not given. Otherwise the text has already passed
// int_validator, so parse_int reads it again here for the number.
std::optional<std::int64_t> int_value(const IntOption& holder) {
  if (holder.option == nullptr || holder.option->count() == 0) return std::nullopt;
  return ::text::parse_int(holder.text);
}

CLI::Option* add_text(CLI::App& app, const std::string& name, std::optional<std::string>& into,
                      const std::string& help) {
  // Bound straight to an optional string, so an option given an empty value is present and empty;
  // no repeat guard is added here.
  return app.add_option(name, into, help)->type_name("TEXT");
}

CLI::Option* add_choice(CLI::App& app, const std::string& name, std::optional<std::string>& into,
                        const std::vector<std::string>& choices, const std::string& help) {
  // Membership is exact and case-sensitive, so `--strategy vector` fails with status 2, and a
  // repeat is refused.
  return checked_when_read(app.add_option(name, into, help)->check(CLI::IsMember(choices)));
}

// Everything the parser writes into while parsing; turned into a CommandLine afterwards.
struct ParseState {
  // Filled in place by the text, flag and choice options; the other members are copied into it
  // after parsing.
  CommandLine line;
  // Integer options staged as text until the whole parse has succeeded.
  IntOption server_port, read_timeout, token_limit, schema_sample_size;
  IntOption limit;
  // Plain bools, because HookOptions keeps scan and behavioral absent unless the flag was given;
  // run copies true across after parsing.
  bool scan_flag = false;
  bool behavioral_flag = false;
};

void add_server_options(CLI::App& app, ParseState& s) {
  auto& a = s.line.server;
  // Captured for the --version callback, which checks for stray words starting from the top level.
  const CLI::App* top = &app;
  // Fires as soon as --version is read, so options after it are never checked: `--version
  // --server-port abc` prints the version and exits 0.
  app.add_flag_function("--version",
                        [top](std::int64_t) {
                          refuse_earlier_stray_word(top);
                          throw VersionRequested{};
                        })
      ->trigger_on_parse();
  // Only sets a flag; run checks it before any command is dispatched.
  app.add_flag("--licenses", s.line.licenses, "Show third-party software licenses and exit");
  add_text(app, "--db-url", a.db_url, "Neo4j connection URL");
  add_text(app, "--username", a.username, "Neo4j username");
  add_text(app, "--password", a.password, "Neo4j password");
  add_text(app, "--database", a.database, "Neo4j database name");
  add_text(app, "--transport", a.transport, "Transport type (stdio, sse, http)");
  add_text(app, "--namespace", a.namespace_, "Tool namespace");
  add_text(app, "--server-path", a.server_path, "HTTP path (default: /mcp/)");
  add_text(app, "--server-host", a.server_host, "Server host");
  add_int(app, "--server-port", s.server_port, "Server port");
  add_text(app, "--allow-origins", a.allow_origins,
           "Allow origins for remote servers (comma-separated list)");
  add_text(app, "--allowed-hosts", a.allowed_hosts,
           "Allowed hosts for DNS rebinding protection (comma-separated list)");
  add_int(app, "--read-timeout", s.read_timeout, "Timeout in seconds for read queries (default: 30)");
  app.add_flag("--read-only", a.read_only, "Allow only read-only queries (default: False)");
  add_int(app, "--token-limit", s.token_limit, "Response token limit");
  add_int(app, "--schema-sample-size", s.schema_sample_size,
          "Default sample size for schema operations (default: 1000)");
  add_text(app, "--skills-folder", a.skills_folder,
           "Folder path for synced skill files (default: .claude/skills)");
  app.add_flag("--preload-embeddings", a.preload_embeddings,
               "Preload embedding model at startup for faster semantic search");
  add_text(app, "--server-token-file", a.server_token_file,
           "File holding the bearer token HTTP clients must send (readable by its owner only)");
}

// Used by the sync, scan, clear and list rows, all of which write the same hook.skills_folder.
void add_skills_folder(CLI::App& app, ParseState& s) {
  add_text(app, "--skills-folder", s.line.hook.skills_folder, "Skills folder path");
}

void add_sync_options(CLI::App& app, ParseState& s) {
  auto& h = s.line.hook;
  app.add_flag("--debug", h.debug, "Enable debug output");
  add_skills_folder(app, s);
  // These fill the hook's own fields, separate from the same names on the top level: `--db-url TOP
  // hook sync --db-url X` keeps both values.
  add_text(app, "--db-url", h.db_url, "Neo4j connection URL");
  add_text(app, "--username", h.username, "Neo4j username");
  add_text(app, "--password", h.password, "Neo4j password");
  add_text(app, "--database", h.database, "Neo4j database name");
  app.add_flag("--no-semantic", h.no_semantic, "Disable semantic search");
  add_choice(app, "--strategy", h.strategy, {"smart", "semantic", "fulltext"},
             "Search strategy: smart (name+fulltext), semantic (vector), fulltext (Lucene)");
  // Offered only on sync; unless it is given, run leaves hook.limit at its default of 25.
  add_int(app, "--limit", s.limit, "Max skills to sync");
  // --scan and --no-scan are independent flags; both may be given and both are recorded for the
  // handler.
  app.add_flag("--scan", s.scan_flag, "Enable security scanning");
  app.add_flag("--no-scan", h.no_scan, "Disable security scanning");
  add_choice(app, "--scan-threshold", h.scan_threshold, {"low", "medium", "high", "critical"},
             "Minimum severity to block a skill (default: high)");
}

void add_scan_options(CLI::App& app, ParseState& s) {
  auto& h = s.line.hook;
  app.add_flag("--debug", h.debug, "Enable debug output");
  add_skills_folder(app, s);
  // Staged in ParseState for the same reason as --scan.
  app.add_flag("--behavioral", s.behavioral_flag, "Enable behavioral analyzer");
  app.add_flag("--no-behavioral", h.no_behavioral, "Disable behavioral analyzer");
}

void add_status_options(CLI::App& app, ParseState& s) {
  app.add_flag("--warmup", s.line.hook.warmup, "Warmup embedding model");
}

void add_project_root(CLI::App& app, ParseState& s) {
  add_text(app, "--project-root", s.line.hook.project_root,
           "Project root directory (default: current directory). Use when running via 'uv --directory'");
}

// capture_default_str shows the field's current value, "local", as the default in the help; the
// value must match exactly and may not be repeated.
void add_scope(CLI::App& app, ParseState& s, const std::string& help) {
  checked_when_read(app.add_option("--scope", s.line.hook.scope, help)
                        ->check(CLI::IsMember({"local", "global"}))
                        ->capture_default_str());
}

void add_install_options(CLI::App& app, ParseState& s) {
  add_scope(app, s, "Where to install: local (.claude/settings.json) or global (~/.claude/settings.json)");
  add_project_root(app, s);
  add_text(app, "--skills-folder", s.line.hook.skills_folder,
           "Override skills folder path in the hook command");
}

void add_uninstall_options(CLI::App& app, ParseState& s) {
  add_scope(app, s, "Where to uninstall from: local or global");
  add_project_root(app, s);
}

// Same field as add_project_root, but with its own help text, so this row does not use that
// helper.
void add_fix_mcp_options(CLI::App& app, ParseState& s) {
  add_text(app, "--project-root", s.line.hook.project_root,
           "Directory containing .mcp.json (default: auto-detect)");
}

// For rows that take no options, so any option given to them, such as `hook update-check --debug`,
// is a usage error.
void add_no_options(CLI::App&, ParseState&) {}

// The hook subcommands: one row drives the parser, the help and the dispatch.
struct HookCommand {
  const char* name;
  const char* help;
  void (*add_options)(CLI::App&, ParseState&);
  // Pointer to the Handlers member that runs this leaf; run reads it from the Handlers it was
  // given, so test handlers take the place of the real ones.
  Handler Handlers::*handler;
};

// The order here is the order the leaves are added to hook. Each name is also the value of
// hook_command and part of the unavailable message.
constexpr HookCommand kHookCommands[] = {
    {"sync", "Sync skills based on user prompt", add_sync_options, &Handlers::hook_sync},
    {"scan", "Scan a skill after use (PostToolUse hook)", add_scan_options, &Handlers::hook_scan},
    {"clear", "Clear non-protected skills", add_skills_folder, &Handlers::hook_clear},
    {"list", "List active skills", add_skills_folder, &Handlers::hook_list},
    {"status", "Show connection status", add_status_options, &Handlers::hook_status},
    {"install", "Install UserPromptSubmit hook for automatic skill sync", add_install_options,
     &Handlers::hook_install},
    {"uninstall", "Remove UserPromptSubmit hook", add_uninstall_options, &Handlers::hook_uninstall},
    {"fix-mcp", "Fix uv path in .mcp.json for the velmaris server (cross-platform)",
     add_fix_mcp_options, &Handlers::hook_fix_mcp},
    {"update-check", "Check for binary updates (SessionStart hook)", add_no_options,
     &Handlers::hook_update_check},
    {"name-indexes", "Create the name and description indexes that keep the smart search fast in large libraries",
     add_no_options, &Handlers::hook_name_indexes},
};

// Returns the handler unchanged when it is set. An empty one becomes a handler that writes that
// `what` is not available to err and returns 1. Streams is copied, but it holds references, so the
// caller's streams must outlive the returned handler.
Handler or_unavailable(const Handler& handler, std::string what, Streams streams) {
  if (handler) return handler;
  return [what = std::move(what), streams](const CommandLine&) {
    streams.err << "velmaris: " << what << " is not available in this build yet\n";
    return 1;
  };
}

// The deepest command level the parser had entered, for the usage line of an error.
const CLI::App* deepest_selected(const CLI::App& app) {
  const CLI::App* level = &app;
  for (;;) {
    auto selected = level->get_subcommands();
    if (selected.empty()) return level;
    // Follows the first selected subcommand down. require_subcommand(0, 1) allows at most one per
    // level, so this is the path the parser took.
    level = selected.front();
  }
}

// Joins the names from the root down; for the sync level the result is "velmaris hook sync".
std::string usage_name(const CLI::App* level) {
  std::string name;
  for (const CLI::App* a = level; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return name;
}

}  // namespace

// Binds each handler to the given streams, except hook sync and hook scan, which read their input
// from std::cin.
Handlers default_handlers(Streams streams) {
  Handlers h;
  h.server = [streams](const CommandLine& line) {
    // Started through the runner, the server's working directory is the installation. The
    // host names the project in CLAUDE_PROJECT_DIR, and the relative paths (the skills folder,
    // the default project root of the setup tools) belong to that project.
    if (std::optional<std::string> project = config::process_environment().get("CLAUDE_PROJECT_DIR");
        project && !project->empty()) {
      std::error_code ec;
      // The error_code overload lets a failed change of directory only warn, and the server still
      // starts in the current directory.
      std::filesystem::current_path(*project, ec);
      if (ec) streams.err << "velmaris: warning: staying in the working directory: " << *project << ": " << ec.message() << "\n";
    }
    // Only startup and start errors become status 1 with a message; any other exception leaves the
    // handler.
    try {
      config::ServerConfig cfg = config::process_config(line.server);
      server::run_server(cfg, kVersion);
    } catch (const config::StartupError& e) {
      streams.err << "velmaris: error: " << e.what() << "\n";
      return 1;
    } catch (const server::StartError& e) {
      streams.err << "velmaris: error: " << e.what() << "\n";
      return 1;
    }
    return 0;
  };
  h.licenses = [streams](const CommandLine&) {
    // Looks for the notices relative to the installation directory; print_licenses tries the
    // candidates in order.
    return print_licenses(config::installation_directory().string(), streams);
  };
  h.update = [streams](const CommandLine&) { return run_update(streams); };
  h.version_notice = [streams](const CommandLine&) { return print_version_notice(streams); };
  h.hook_update_check = [streams](const CommandLine&) { return run_hook_update_check(streams); };
  h.hook_sync = [](const CommandLine& line) { return run_hook_sync(line, std::cin); };
  h.hook_scan = [](const CommandLine& line) { return run_hook_scan(line, std::cin); };
  h.hook_clear = [streams](const CommandLine& line) { return run_hook_clear(line, streams); };
  h.hook_list = [streams](const CommandLine& line) { return run_hook_list(line, streams); };
  h.hook_status = [streams](const CommandLine& line) { return run_hook_status(line, streams); };
  h.hook_install = [streams](const CommandLine& line) { return run_hook_install(line, streams); };
  h.hook_uninstall = [streams](const CommandLine& line) { return run_hook_uninstall(line, streams); };
  h.hook_fix_mcp = [streams](const CommandLine& line) { return run_hook_fix_mcp(line, streams); };
  h.hook_name_indexes = [streams](const CommandLine& line) { return run_hook_name_indexes(line, streams); };
  return h;
}

// A new tree and ParseState on every call, so nothing carries over from an earlier run, which the
// table tests rely on.
int run(const std::vector<std::string>& args, const Handlers& handlers, Streams streams) {
  ParseState state;
  CLI::App app(kDescription, "velmaris");
  // Zero or one command; with none, the server runs.
  app.require_subcommand(0, 1);
  // Every level gets its own help hook, so --help prints the help of the level at which it was
  // read.
  help_when_met(app);
  add_server_options(app, state);

  CLI::App* hook = app.add_subcommand("hook", "Hook commands for Claude Code integration");
  hook->group("Command to run");
  // A bare `hook` is allowed; run prints the hook help in that case.
  hook->require_subcommand(0, 1);
  help_when_met(*hook);
  CLI::App* update = app.add_subcommand("update", "Check for Velmaris binary updates");
  update->group("Command to run");
  help_when_met(*update);

  // Pairs each CLI11 leaf with its table row, for dispatch after the parse.
  std::vector<std::pair<CLI::App*, const HookCommand*>> leaves;
  for (const HookCommand& row : kHookCommands) {
    CLI::App* sub = hook->add_subcommand(row.name, row.help);
    sub->group("Hook action");
    help_when_met(*sub);
    // Options go onto the leaf, so a top-level option given after `hook sync` is unknown there:
    // `hook sync --transport x` exits 2.
    row.add_options(*sub, state);
    leaves.emplace_back(sub, &row);
  }

  // Set last: subcommands copy the footer of their parent when they are added.
  app.footer(kEpilog);

  // CLI11 wants argv order reversed for its vector overload.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const VersionRequested&) {
    streams.out << "velmaris " << kVersion << "\n";
    try {
      // Called only when a notice handler is set; the tests leave it empty, so their output is the
      // version line alone.
      if (handlers.version_notice) handlers.version_notice(state.line);
    } catch (...) {
      // The version line stands whatever the release check does.
    }
    return 0;
  } catch (const HelpRequested& help) {
    // The top level prints its help as it is; a nested level gets the names above it as its usage
    // prefix, such as "velmaris hook" for sync.
    const CLI::App* parent = help.level->get_parent();
    streams.out << (parent == nullptr ? help.level->help() : help.level->help(usage_name(parent)));
    return 0;
  } catch (const CLI::CallForHelp&) {
    // CLI11's own help exceptions; both print the top-level help and exit 0.
    streams.out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    streams.out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The usage shown is that of the deepest level entered, so `hook sync --strategy vector` shows
    // the sync usage before the error.
    const CLI::App* level = deepest_selected(app);
    streams.err << CLI::Formatter().make_usage(level, usage_name(level));
    streams.err << "velmaris: error: " << e.what() << "\n";
    return 2;
  }

  CommandLine& line = state.line;
  // Converted only now, after every check has passed; each stays absent unless its option was
  // given.
  line.server.server_port = int_value(state.server_port);
  line.server.read_timeout = int_value(state.read_timeout);
  line.server.token_limit = int_value(state.token_limit);
  line.server.schema_sample_size = int_value(state.schema_sample_size);
  // Overrides the default of 25 only when --limit was given.
  if (auto limit = int_value(state.limit)) line.hook.limit = *limit;
  // Left absent when the flag was not given, so a handler can tell unset apart from false.
  if (state.scan_flag) line.hook.scan = true;
  if (state.behavioral_flag) line.hook.behavioral = true;

  // --licenses wins over any command on the line, even `--licenses hook sync`.
  if (line.licenses) {
    return or_unavailable(handlers.licenses, "--licenses", streams)(line);
  }
  if (hook->parsed()) {
    line.command = "hook";
    for (auto& [sub, row] : leaves) {
      if (!sub->parsed()) continue;
      line.hook_command = row->name;
      // handlers.*(row->handler) picks the member named in the row; the line holds the bound
      // handler before it is called with that same line.
      line.handler = or_unavailable(handlers.*(row->handler),
                                    std::string("'hook ") + row->name + "'", streams);
      return line.handler(line);
    }
    // No leaf was chosen: the bare hook prints its help with "velmaris" as the usage prefix and
    // succeeds.
    streams.out << hook->help("velmaris");
    return 0;
  }
  if (update->parsed()) {
    line.command = "update";
    line.handler = or_unavailable(handlers.update, "'update'", streams);
    return line.handler(line);
  }
  // No command was given: the server runs, and command stays absent.
  line.handler = or_unavailable(handlers.server, "the MCP server", streams);
  return line.handler(line);
}

}  // namespace velmaris::cli
