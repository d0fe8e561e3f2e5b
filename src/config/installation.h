// Where this installation lives and what its deployer set for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/environment.h"

namespace velmaris::config {

// The directory that holds the running executable, absolute, symbolic links resolved.
// Empty when the operating system cannot tell (read from /proc/self/exe, so Linux only).
std::filesystem::path installation_directory();

// The directory the runner runs this program from: the installation's root, one level above
// the executable's directory, when it holds the runner project (`pyproject.toml`) and its
// command (`runner-bin/graviloom`). Empty when the executable is not installed that way (a
// build tree, say).
std::filesystem::path runner_directory();

// The project a hook command works on: the host's CLAUDE_PROJECT_DIR when set and not empty
// (the host sets it for every hook; the runner changes the working directory, so that is not
// the project), else the working directory.
std::filesystem::path hook_project_dir(const Environment& env);

// A path named on a hook command line: a relative one is taken under hook_project_dir.
std::filesystem::path hook_path(const std::filesystem::path& given, const Environment& env);

// The first line of the deployment file `name` in `dir` (line end LF or CR LF removed; an
// empty file gives ""), or nullopt when there is no such regular file or it cannot be read.
std::optional<std::string> read_deployment_line(const std::filesystem::path& dir, std::string_view name);

// Name of the deployment file, in the installation directory, whose first line is the
// default Neo4j password of this installation.
inline constexpr const char* kDefaultPasswordFile = "neo4j-default-password";

// The installation's default Neo4j password: the first line of the deployment file in
// `dir` (line end LF or CR LF removed; an empty file gives ""), or nullopt when there is
// no such regular file or it cannot be read. The value is never logged by this program.
std::optional<std::string> read_default_password(const std::filesystem::path& dir);

}  // namespace velmaris::config
