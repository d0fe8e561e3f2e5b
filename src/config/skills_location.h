// The one rule for reaching a skills folder: no symbolic link inside the project is followed on
// the way to it. Every command and tool that works on a skills folder (hook sync, scan, clear and
// list, the server's skill folder tools) asks check_skills_folder first and uses the folder it
// gives.
#pragma once

#include <filesystem>
#include <string>

#include "src/config/environment.h"

namespace velmaris::config {

// The setting for a user who keeps a skills folder inside a project as a link on purpose: absolute
// folders separated by ':'. A link on the way is followed when the folder it leads to (all links
// resolved) is one of them or lies inside one; any other link is refused as before.
inline constexpr const char* kAllowSkillsLinkVariable = "VELMARIS_ALLOW_SKILLS_LINK";

struct SkillsFolderPlace {
  // The folder to work on: absolute and lexically normal, so that no ".." in the given path is
  // resolved through a link. Callers work on this path, not on the one they passed.
  std::filesystem::path folder;
  // Empty when the folder may be used, else why not (for a debug record or a message).
  std::string refusal;
  bool allowed() const { return refusal.empty(); }
};

// Whether `folder` (relative: to the working directory) may be worked on. Refused when the way
// from the project root (hook_project_dir: CLAUDE_PROJECT_DIR, else the working directory) to
// the folder passes through a symbolic link, the folder itself included, unless the setting
// above allows where it leads: a project may come from anyone, and a planted `.claude ->
// ~/.claude` would point the work at the user's own skills. A folder outside the project is the
// user's choice and is followed, links and all. The project root is recognised also when the
// folder's path names it another way (through a link outside the project). A path segment that
// does not exist yet ends the check: what is missing is created as real folders.
// Costs one lstat per path segment below the project root; a few more when the folder's path
// does not start with the root's.
SkillsFolderPlace check_skills_folder(const std::filesystem::path& folder, const Environment& env);

}  // namespace velmaris::config
