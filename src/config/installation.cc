/*
 * Locates this installation and the project a hook works on, and reads single-line deployment
 * files. installation_directory feeds runner_directory, hook_path builds on hook_project_dir, and
 * read_default_password is read_deployment_line with a fixed file name. Every failure gives an
 * empty path or nullopt rather than an exception.
 */
#include "src/config/installation.h"

#include <fstream>
#include <system_error>

namespace velmaris::config {

std::filesystem::path installation_directory() {
  std::error_code ec;
  // Linux names the running executable here; the link is followed to the real file.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  // An error from canonical gives the empty path, which runner_directory checks before going up a
  // level.
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

std::filesystem::path runner_directory() {
  const std::filesystem::path exe_dir = installation_directory();
  if (exe_dir.empty()) return {};
  const std::filesystem::path root = exe_dir.parent_path();
  std::error_code ec;
  // The error_code is only a sink here: an error counts as the file not being there, so both files
  // must test as regular files for the root to be returned.
  if (!std::filesystem::is_regular_file(root / "pyproject.toml", ec) ||
      !std::filesystem::is_regular_file(root / "runner-bin" / "graviloom", ec)) {
    return {};
  }
  return root;
}

std::filesystem::path hook_project_dir(const Environment& env) {
  // An empty variable counts as unset; if the working directory cannot be read either,
  // current_path with an error_code gives an empty path.
  if (std::optional<std::string> dir = env.get("CLAUDE_PROJECT_DIR"); dir && !dir->empty()) return *dir;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::filesystem::path hook_path(const std::filesystem::path& given, const Environment& env) {
  if (given.is_absolute()) return given;
  return hook_project_dir(env) / given;
}

std::optional<std::string> read_deployment_line(const std::filesystem::path& dir, std::string_view name) {
  if (dir.empty()) return std::nullopt;
  const std::filesystem::path file = dir / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  // getline has already dropped the LF, so only the CR of a CR LF end is left; for example
  // "pw\r\n" gives "pw".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> read_default_password(const std::filesystem::path& dir) {
  return read_deployment_line(dir, kDefaultPasswordFile);
}

}  // namespace velmaris::config
