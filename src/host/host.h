// The host agent's files: the hook entries in Claude Code's settings, the runner path, and the
// program's entry in a project's .mcp.json.
//
// Every operation answers with a result map (`success`, `message`, ...) for the outcomes it
// knows; a file-system error (no permission, a folder that cannot be made) is thrown as
// std::runtime_error whose text is the OS error. A failure leaves the file exactly as it was.
// Files are replaced whole and atomically; a settings file that is a symbolic link is followed
// and its target replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/json/json.h"

namespace velmaris::host {

// Marks a sync hook command and an update-check command (tested as substrings).
inline constexpr std::string_view kSyncMarker = "graviloom hook sync";
inline constexpr std::string_view kUpdateCheckMarker = "hook update-check";

// The `timeout` of the entries install writes, in seconds, the unit the host reads: it stops a
// hook command that runs longer. Entries that still carry these values times 1000, as earlier
// releases wrote them, are set to these by the next install.
inline constexpr int kSyncTimeoutSeconds = 15;
inline constexpr int kUpdateCheckTimeoutSeconds = 5;

// What the operations read from their surroundings; `process_context()` gives the process's.
struct HostContext {
  std::filesystem::path home;  // the user's home folder
  std::filesystem::path cwd;   // the working directory
  // The directory the runner runs the program from (`uv --directory`), absolute with links
  // resolved; empty when this program is not installed with its runner.
  std::filesystem::path installation;
  // Where the executable lives, named in the error when `installation` is empty.
  std::filesystem::path executable_dir;
  // resolve_uv_binary.
  std::function<std::string()> resolve_runner;
  // Runs `command` (the runner starting the program with --version) as the host would, and
  // answers nullopt when it printed this program's version, else why not.
  std::function<std::optional<std::string>(const std::string& command)> verify_runner;
};

HostContext process_context();

// The settings file of a scope: "global" the user's, anything else the project's (the
// project root when given and not empty, else the working directory).
std::filesystem::path settings_path(const std::string& scope, const std::optional<std::string>& project_root,
                                    const HostContext& context);

// Adds the UserPromptSubmit sync entry and, when none is there, the SessionStart update-check
// entry. Before anything is written the installed command is run through the runner; when it
// does not start this program the call fails and nothing is written. When the sync entry is
// there already, only millisecond time-outs of its commands are corrected: the result then
// carries `timeouts_corrected` true beside `already_installed` true (nothing written otherwise).
json::Value install_velmaris_hook(const std::string& scope, const std::optional<std::string>& project_root,
                                  const std::optional<std::string>& skills_folder, const HostContext& context);

// Drops every UserPromptSubmit entry that holds a sync command; SessionStart stays.
json::Value uninstall_velmaris_hook(const std::string& scope, const std::optional<std::string>& project_root,
                                    const HostContext& context);

// Rewrites every sync command to end in " --strategy {strategy}" (the strategy unchecked).
json::Value set_hook_search_strategy(const std::string& strategy, const std::string& scope,
                                     const std::optional<std::string>& project_root, const HostContext& context);

// The strategy the first sync command passes: its --strategy word, "fulltext" for
// --no-semantic alone, else "smart".
json::Value get_hook_search_strategy(const std::string& scope, const std::optional<std::string>& project_root,
                                     const HostContext& context);

// The runner's path: the PATH hit for "uv" (as the search gives it), else the first existing
// of the usual install places under the home folder and /usr/local/bin, else "uv".
// `path_variable` is the PATH value (nullopt when unset); nothing is run.
std::string resolve_uv_binary(const std::optional<std::string>& path_variable, const std::filesystem::path& home);
std::string resolve_uv_binary();

// Stores the resolved runner as the `command` of the "velmaris" server in .mcp.json: the one
// in the project root when given and not empty, else two levels above the installation.
json::Value fix_mcp_json_uv_path(const std::optional<std::string>& project_root, const HostContext& context);

// `text` as one word of the host's shell: unchanged when it holds only letters, digits and
// @%+=:,./_-, else in single quotes (a quote inside as '"'"').
std::string shell_word(const std::string& text);

// Runs `command` with /bin/sh -c in a fresh scratch folder, with VELMARIS_NO_UPDATE_CHECK=1 and
// standard input empty, waiting at most `timeout`; nullopt when its first line of output is
// "velmaris {version}" and it exited with status 0, else a text saying what happened.
std::optional<std::string> check_runs_version(const std::string& command, const std::string& version,
                                              std::chrono::milliseconds timeout);

}  // namespace velmaris::host
