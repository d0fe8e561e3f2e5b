#include "src/config/skills_location.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "src/config/installation.h"

namespace velmaris::config {
namespace {

namespace fs = std::filesystem;

// `path` made absolute against the working directory and lexically normal, without a final
// separator.
fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `path` is `base` or lies inside it, segment by segment.
bool lies_in(const fs::path& path, const fs::path& base) {
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The first symbolic link on the way from `root` to `folder` (both normal and absolute), or
// nullopt when there is none (or the way leaves the project, or ends at a missing segment).
std::optional<fs::path> link_below_root(const fs::path& folder, const fs::path& root) {
  struct stat st {};
  const auto [root_end, rest] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (root_end == root.end()) {
    fs::path prefix = root;
    for (auto part = rest; part != folder.end(); ++part) {
      prefix /= *part;
      if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) return prefix;
    }
    return std::nullopt;
  }
  // The folder's path does not start with the root's: walk it from the top and recognise the
  // project root by identity; links above it are the user's and are followed.
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) return std::nullopt;
  bool inside = false;
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (inside) return prefix;
      if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
    }
    inside = inside || same_file(st, root_st);
  }
  return std::nullopt;
}

// Whether the setting names the folder that `folder` leads to, or a folder holding it.
bool allowed_by_setting(const fs::path& folder, const Environment& env) {
  const std::optional<std::string> value = env.get(kAllowSkillsLinkVariable);
  if (!value || value->empty()) return false;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path entry(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!entry.is_absolute()) continue;
    const fs::path allowed = fs::weakly_canonical(normal_absolute(entry), ec);
    if (!ec && lies_in(target, normal_absolute(allowed))) return true;
  }
  return false;
}

}  // namespace

SkillsFolderPlace check_skills_folder(const fs::path& folder, const Environment& env) {
  SkillsFolderPlace place{normal_absolute(folder), {}};
  const fs::path root = normal_absolute(hook_project_dir(env));
  const std::optional<fs::path> link = link_below_root(place.folder, root);
  if (!link || allowed_by_setting(place.folder, env)) return place;
  place.refusal = link->string() + " is a symbolic link inside the project " + root.string() +
                  " (to follow it, name the folder it leads to in " + kAllowSkillsLinkVariable + ")";
  return place;
}

}  // namespace velmaris::config
