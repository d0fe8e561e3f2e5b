// Where this installation lives and what its deployer set for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmaris::config {

// The directory that holds the running executable, absolute, symbolic links resolved.
// Empty when the operating system cannot tell (read from /proc/self/exe, so Linux only).
std::filesystem::path installation_directory();

// Name of the deployment file, in the installation directory, whose first line is the
// default Neo4j password of this installation.
inline constexpr const char* kDefaultPasswordFile = "neo4j-default-password";

// The installation's default Neo4j password: the first line of the deployment file in
// `dir` (line end LF or CR LF removed; an empty file gives ""), or nullopt when there is
// no such regular file or it cannot be read. The value is never logged by this program.
std::optional<std::string> read_default_password(const std::filesystem::path& dir);

}  // namespace velmaris::config
