/*
 * Drives run with handlers that only record which of them ran and the CommandLine they got, then
 * checks exit statuses, what went to each stream, the parsed record and the help texts. Table
 * tests pair arguments with the expected status and handler, and each case runs a fresh command
 * tree through run_line. The last tests cover an empty Handlers set and the order in which
 * print_licenses looks for its file inside a temporary directory.
 */
#include "src/cli/cli.h"
#include "src/cli/maintenance.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace velmaris::cli {
namespace {

// Runs the command line with recording handlers; `called` names the handler that ran.
struct Outcome {
  // Holds -1 until run returns; `called` stays empty when no handler ran.
  int status = -1;
  std::string out, err, called;
  CommandLine line;
};

// Each call makes new string streams, so out and err hold only this run's text.
Outcome run_line(const std::vector<std::string>& args) {
  Outcome o;
  std::ostringstream out, err;
  Streams streams{out, err};
  // Each recorder captures o by reference, and run_line returns o only after run has finished.
  // Every recorder returns 0, so a non-zero status can only come from run itself.
  auto record = [&o](std::string name) {
    return [&o, name](const CommandLine& line) {
      o.called = name;
      o.line = line;
      return 0;
    };
  };
  // version_notice stays empty, so --version prints the version line and nothing more.
  Handlers h;
  h.licenses = record("licenses");
  h.server = record("server");
  h.update = record("update");
  h.hook_sync = record("hook sync");
  h.hook_scan = record("hook scan");
  h.hook_clear = record("hook clear");
  h.hook_list = record("hook list");
  h.hook_status = record("hook status");
  h.hook_install = record("hook install");
  h.hook_uninstall = record("hook uninstall");
  h.hook_fix_mcp = record("hook fix-mcp");
  h.hook_update_check = record("hook update-check");
  h.hook_name_indexes = record("hook name-indexes");
  o.status = run(args, h, streams);
  o.out = out.str();
  o.err = err.str();
  return o;
}

struct DispatchCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* called;  // "" when no handler may run
};

TEST(CommandLine, DispatchAndStatuses) {
  // The cases cover every dispatch path and the checks: unknown words and options, exact choices,
  // integers read by parse_int, a missing value, repeated checked options and options given at the
  // wrong level.
  const DispatchCase cases[] = {
      {"no command runs the server", {}, 0, "server"},
      {"server options", {"--transport", "http", "--server-port", "8080"}, 0, "server"},
      {"licenses wins over a command", {"--licenses", "hook", "sync"}, 0, "licenses"},
      {"version", {"--version"}, 0, ""},
      {"version after another option", {"--read-only", "--version"}, 0, ""},
      {"bare hook prints its help", {"hook"}, 0, ""},
      {"unknown hook subcommand", {"hook", "bogus"}, 2, ""},
      {"unknown command", {"bogus"}, 2, ""},
      {"unknown option", {"--bogus"}, 2, ""},
      {"strategy outside the choices", {"hook", "sync", "--strategy", "vector"}, 2, ""},
      {"choices are case-sensitive", {"hook", "install", "--scope", "GLOBAL"}, 2, ""},
      {"non-integer port", {"--server-port", "abc"}, 2, ""},
      {"non-integer limit", {"hook", "sync", "--limit", "many"}, 2, ""},
      {"integer with blanks and underscore", {"--server-port", " 8_080 "}, 0, "server"},
      {"missing option value", {"--db-url"}, 2, ""},
      {"repeated integer option", {"--server-port", "1", "--server-port", "2"}, 2, ""},
      {"repeated choice", {"hook", "install", "--scope", "local", "--scope", "global"}, 2, ""},
      {"top-level option after hook subcommand", {"hook", "sync", "--transport", "x"}, 2, ""},
      {"help", {"--help"}, 0, ""},
      {"hook sync help", {"hook", "sync", "-h"}, 0, ""},
      {"update", {"update"}, 0, "update"},
      {"sync", {"hook", "sync"}, 0, "hook sync"},
      {"scan", {"hook", "scan"}, 0, "hook scan"},
      {"clear", {"hook", "clear", "--skills-folder", "x"}, 0, "hook clear"},
      {"list", {"hook", "list"}, 0, "hook list"},
      {"status", {"hook", "status", "--warmup"}, 0, "hook status"},
      {"install", {"hook", "install", "--scope", "global"}, 0, "hook install"},
      {"uninstall", {"hook", "uninstall", "--project-root", "p"}, 0, "hook uninstall"},
      {"fix-mcp", {"hook", "fix-mcp"}, 0, "hook fix-mcp"},
      {"update-check", {"hook", "update-check"}, 0, "hook update-check"},
      {"update-check takes no options", {"hook", "update-check", "--debug"}, 2, ""},
      {"name-indexes", {"hook", "name-indexes"}, 0, "hook name-indexes"},
  };
  for (const auto& c : cases) {
    Outcome o = run_line(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << "\nerr: " << o.err;
    EXPECT_EQ(o.called, c.called) << c.name;
    // A usage error must print a usage line and an error on err and nothing on out; every other
    // case, help included, must leave err empty.
    if (c.status == 2) {
      EXPECT_NE(o.err.find("Usage:"), std::string::npos) << c.name << ": " << o.err;
      EXPECT_NE(o.err.find("error"), std::string::npos) << c.name;
      EXPECT_EQ(o.out, "") << c.name;
    } else {
      EXPECT_EQ(o.err, "") << c.name;
    }
  }
}

// The command line is read from left to right: the first of a usage error, --help or --version
// decides, at whatever level --help is given.
TEST(CommandLine, FirstOfErrorHelpAndVersionDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_starts;  // the start of standard output; "" when nothing may be printed
  };
  // Built from the same macro as kVersion, so it matches the printed version line exactly.
  const std::string version = "velmaris " VELMARIS_VERSION "\n";
  // "an unknown option waits for the end" works because --bogus starts with '-', so the stray-word
  // check skips it and --version acts first; in "stray word before --help", extra is left unplaced
  // at sync, so help is refused with status 2.
  const Case cases[] = {
      {"bad integer before --version", {"--server-port", "abc", "--version"}, 2, ""},
      {"bad integer after --version", {"--version", "--server-port", "abc"}, 0, version.c_str()},
      {"unknown command before --version", {"bogus", "--version"}, 2, ""},
      {"bad integer before --help", {"--read-timeout", "x", "--help"}, 2, ""},
      {"bad integer after --help", {"--help", "--read-timeout", "x"}, 0, "Velmaris - Neo4j-powered"},
      {"--help before a command", {"--help", "hook"}, 0, "Velmaris - Neo4j-powered"},
      {"--help before a hook subcommand", {"hook", "--help", "sync"}, 0, "Hook commands for Claude Code"},
      {"--help after a hook subcommand", {"hook", "sync", "--help"}, 0, "Sync skills based on user prompt"},
      {"--help before --version", {"--help", "--version"}, 0, "Velmaris - Neo4j-powered"},
      {"--version before --help", {"--version", "--help"}, 0, version.c_str()},
      {"bad choice before --help", {"hook", "sync", "--strategy", "vector", "-h"}, 2, ""},
      {"bad choice after --help", {"hook", "sync", "-h", "--strategy", "vector"}, 0, "Sync skills based on user prompt"},
      {"stray word before --help", {"hook", "sync", "extra", "--help"}, 2, ""},
      {"an unknown option waits for the end", {"--bogus", "--version"}, 0, version.c_str()},
      {"--help before update", {"--help", "update"}, 0, "Velmaris - Neo4j-powered"},
      {"--help after update", {"update", "--help"}, 0, "Check for Velmaris binary updates"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_line(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << "\nout: " << o.out << "\nerr: " << o.err;
    // No case may reach a handler: each ends in help, version or an error.
    EXPECT_EQ(o.called, "") << c.name;
    if (c.status == 2) {
      EXPECT_EQ(o.out, "") << c.name;
      EXPECT_NE(o.err.find("error"), std::string::npos) << c.name;
    } else {
      // rfind with position 0 checks that out starts with out_starts.
      EXPECT_EQ(o.out.rfind(c.out_starts, 0), 0u) << c.name << "\n" << o.out;
      EXPECT_EQ(o.err, "") << c.name;
    }
  }
  // The help of the level --help was given at, with that level's usage line.
  EXPECT_NE(run_line({"--help", "hook"}).out.find("Usage: velmaris [OPTIONS] [SUBCOMMAND]"), std::string::npos);
  // -h given before sync prints hook's help, with the usage prefix of the levels above hook.
  EXPECT_NE(run_line({"hook", "-h", "sync"}).out.find("Usage: velmaris hook [OPTIONS] [SUBCOMMAND]"), std::string::npos);
  EXPECT_NE(run_line({"hook", "sync", "-h"}).out.find("Usage: velmaris hook sync [OPTIONS]"), std::string::npos);
}

// Checks what reaches the handler: which fields stay absent when not given, and which field each
// option fills.
TEST(CommandLine, ParsedRecord) {
  Outcome bare = run_line({});
  EXPECT_FALSE(bare.line.command.has_value());
  EXPECT_FALSE(bare.line.server.db_url.has_value());
  EXPECT_FALSE(bare.line.server.server_port.has_value());
  EXPECT_FALSE(bare.line.server.read_only);
  EXPECT_FALSE(bare.line.server.preload_embeddings);

  // An empty --db-url and a blank-padded --allowed-hosts are kept exactly as given; the parse
  // neither trims nor splits them.
  Outcome server = run_line({"--transport", "http", "--server-port", "8080", "--db-url", "",
                             "--read-timeout", "0", "--allowed-hosts", " a , ,b ", "--read-only"});
  EXPECT_EQ(server.line.server.transport, "http");
  EXPECT_EQ(server.line.server.server_port, 8080);
  EXPECT_EQ(server.line.server.db_url, "") << "an option given empty is present";
  EXPECT_EQ(server.line.server.read_timeout, 0);
  EXPECT_EQ(server.line.server.allowed_hosts, " a , ,b ");
  EXPECT_TRUE(server.line.server.read_only);

  // Both --scan and --no-scan are given; the record keeps both, with scan present and true.
  Outcome sync = run_line({"--db-url", "TOP", "hook", "sync", "--db-url", "X", "--scan", "--no-scan",
                           "--strategy", "semantic", "--no-semantic", "--scan-threshold", "critical"});
  EXPECT_EQ(sync.line.command, "hook");
  EXPECT_EQ(sync.line.hook_command, "sync");
  EXPECT_EQ(sync.line.hook.db_url, "X");
  EXPECT_EQ(sync.line.server.db_url, "TOP") << "the top-level option stays apart";
  EXPECT_EQ(sync.line.hook.scan, true);
  EXPECT_TRUE(sync.line.hook.no_scan);
  EXPECT_EQ(sync.line.hook.strategy, "semantic");
  EXPECT_TRUE(sync.line.hook.no_semantic);
  EXPECT_EQ(sync.line.hook.scan_threshold, "critical");
  // --limit was not given, so the HookOptions default of 25 holds.
  EXPECT_EQ(sync.line.hook.limit, 25);

  Outcome defaults = run_line({"hook", "sync", "--limit", "7"});
  EXPECT_FALSE(defaults.line.hook.scan.has_value()) << "--scan is absent when not given";
  EXPECT_FALSE(defaults.line.hook.db_url.has_value());
  EXPECT_FALSE(defaults.line.hook.strategy.has_value());
  EXPECT_EQ(defaults.line.hook.limit, 7);

  Outcome scan = run_line({"hook", "scan", "--no-behavioral"});
  // --no-behavioral leaves behavioral absent; only --behavioral sets it.
  EXPECT_FALSE(scan.line.hook.behavioral.has_value());
  EXPECT_TRUE(scan.line.hook.no_behavioral);
  EXPECT_EQ(run_line({"hook", "scan", "--behavioral"}).line.hook.behavioral, true);

  // The default "local" from HookOptions holds when --scope is not given.
  EXPECT_EQ(run_line({"hook", "install"}).line.hook.scope, "local");
  EXPECT_EQ(run_line({"hook", "uninstall", "--scope", "global"}).line.hook.scope, "global");
}

// Checks the texts of each level's help, and that the footer belongs to the top level only.
TEST(CommandLine, HelpTexts) {
  Outcome top = run_line({"--help"});
  EXPECT_NE(top.out.find("Velmaris - Neo4j-powered skill management for Claude Code"),
            std::string::npos);
  const char* epilog =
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
      "  velmaris update                 # Check for new versions\n";
  // The printed footer ends in a newline that kEpilog lacks, so the expected text adds it.
  EXPECT_NE(top.out.find(epilog), std::string::npos) << top.out;
  for (const char* text : {"Show third-party software licenses and exit",
                           "Allowed hosts for DNS rebinding protection (comma-separated list)",
                           "Hook commands for Claude Code integration",
                           "Check for Velmaris binary updates", "Command to run"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }

  Outcome hook = run_line({"hook"});
  for (const char* text : {"Hook action", "Sync skills based on user prompt",
                           "Fix uv path in .mcp.json for the velmaris server (cross-platform)",
                           "Check for binary updates (SessionStart hook)", "velmaris hook"}) {
    EXPECT_NE(hook.out.find(text), std::string::npos) << text << "\n" << hook.out;
  }

  Outcome sync = run_line({"hook", "sync", "--help"});
  for (const char* text :
       {"Search strategy: smart (name+fulltext), semantic (vector), fulltext (Lucene)",
        "Minimum severity to block a skill (default: high)", "Max skills to sync"}) {
    EXPECT_NE(sync.out.find(text), std::string::npos) << text << "\n" << sync.out;
  }
  EXPECT_EQ(sync.out.find("Examples:"), std::string::npos) << "the epilog is the top level's";

  Outcome version = run_line({"--version"});
  // An exact match, because no version notice handler is set.
  EXPECT_EQ(version.out, "velmaris " VELMARIS_VERSION "\n");
}

TEST(CommandLine, UnbuiltCommandSaysSo) {
  std::ostringstream out, err;
  Streams streams{out, err};
  // All handlers are empty, so the chosen leaf answers through or_unavailable with status 1 and
  // its quoted name on err.
  Handlers none;
  EXPECT_EQ(run({"hook", "sync"}, none, streams), 1);
  EXPECT_NE(err.str().find("'hook sync' is not available"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

TEST(Licenses, FirstCandidateThatExists) {
  namespace fs = std::filesystem;
  const vtest::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "install");
  std::ostringstream out, err;
  Streams streams{out, err};

  // Neither candidate exists yet, which gives status 1 and a hint on out, not on err.
  EXPECT_EQ(print_licenses((root / "install").string(), streams), 1);
  EXPECT_EQ(out.str().rfind("THIRD-PARTY-NOTICES file not found.\nRun: ", 0), 0u) << out.str();

  // Only the parent's file exists; it is printed with a newline added.
  std::ofstream(root / "THIRD-PARTY-NOTICES") << "parent notices";
  out.str("");
  EXPECT_EQ(print_licenses((root / "install").string(), streams), 0);
  EXPECT_EQ(out.str(), "parent notices\n");

  // Once install has its own file, that file wins over the parent's, and its non-ASCII bytes are
  // printed unchanged.
  std::ofstream(root / "install" / "THIRD-PARTY-NOTICES") << "own notices \xc3\xa9";
  out.str("");
  EXPECT_EQ(print_licenses((root / "install").string(), streams), 0);
  EXPECT_EQ(out.str(), "own notices \xc3\xa9\n");
}

}  // namespace
}  // namespace velmaris::cli
