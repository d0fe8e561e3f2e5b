// The managed skills folder: one folder per skill holding SKILL.md, the index file of the
// folders the system manages, and the .protected marker that keeps a folder from removal.
//
// Only the folders listed in the index are ever cleaned up or written over, and the index lists
// only folders that a sync created, so the user's own skills in the same folder are never
// touched: a hit whose folder exists and is not managed is left out of the sync. The index
// records those folders in its `created` member; an entry an index written before that record
// was kept lists without it is trusted unless its SKILL.md changed after the index was saved
// (see managed_entries in the source). The index file is replaced whole (temporary file and rename),
// and the operations that change folders and index together (write_skills_to_folder,
// clear_velmaris_skills) hold an advisory lock on kLockName in the skills
// folder from loading the index to saving it, so concurrent syncs on one folder run one after
// the other.
//
// Everything inside the folder is reached through fsutil::Dir, so a symbolic link planted there
// is left alone: nothing is written, replaced or deleted through it. Before a sync changes
// anything on disk, the index lists every folder the sync may leave, so a sync cut short
// (killed, or failed) is cleaned up by the next one. Both syncs, the prompt's and the
// sync_skills tool's, are one loop with an order: the prompt's removes the stale skills and then
// writes the hits; the tool's writes first, then removes, and never deletes a folder it wrote in
// the same run.
//
// File-system failures other than those documented below escape as FileError.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "src/core/metrics.h"
#include "src/skills_folder/skills_folder.h"

namespace velmaris::core {

// The folder's names, its folder-name rule and its file errors are the skills folder's own
// (src/skills_folder); these are their names here.
inline constexpr std::string_view VELMARIS_INDEX_NAME = skills_folder::kIndexName;
using skills_folder::kLockName;
using skills_folder::kProtectedMarker;
using skills_folder::kSkillFile;
// The index member, after the others, that names every folder its `skills` lists, each once:
// the folders a sync created. Readers that know only `skills` read the index as before.
inline constexpr const char* kCreatedMember = "created";

using skills_folder::FileError;
using skills_folder::is_folder_name;
using skills_folder::is_folder_name_value;
using skills_folder::kMaxFolderNameBytes;

// The index key of a hit: its id, or its name when the id is absent or null; values that are
// not texts in their plain form.
std::string index_key(const json::Value& hit);

// `base`, created with its parents when missing.
std::filesystem::path get_velmaris_folder(const std::filesystem::path& base);
std::filesystem::path get_index_path(const std::filesystem::path& folder);

// The index object. A missing file gives {"skills": {}}. A file that cannot be read or is not
// a JSON object gives the same after the warning "Failed to load skill index: {error}" on
// velmaris.core. A `skills` member that is not an object counts as empty; entries whose
// folder name is not a text obeying the folder name rule are dropped, the disk untouched.
// No command reads the index this way; it stays as the tests' view of the index a sync reads.
json::Value load_skill_index(const std::filesystem::path& folder);


struct WriteOutcome {
  std::vector<std::string> synced;        // "{name}: {title}" per hit written, in hit order
  std::vector<std::string> removed;       // stale folder names
  std::vector<std::string> protected_;    // stale folder names kept for their marker
  std::vector<std::string> synced_names;  // the folder name of each entry of `synced`
};

// A step run inside a sync's write, under the folder's lock (`held`), after the hits are
// written and before the index is saved: handed the skills folder and the folder names written,
// in write order, it answers those to leave out of the sync's outcome and its index (their
// files already gone).
using AfterWrite = std::function<std::vector<std::string>(
    const std::filesystem::path& folder, const std::vector<std::string>& names, const skills_folder::FolderLock& held)>;

// Replaces the managed skills with `hits`: drops hits whose name breaks the folder rule
// (warning "Skipping skill with invalid folder name: {id}") and hits whose folder exists but is
// not managed (debug "Leaving {name} alone: no sync created that folder"), deletes every stale
// unprotected skill, then writes each hit's SKILL.md (skill_to_markdown) and saves the index
// with the kept entries first, then the hits, `last_query` = `query`, `last_sync`, `metrics`
// and `created`; `after`, when given, runs before that save.
// Fills the delete and write counters and timings of `metrics`. On FileError, what was
// deleted or written stays and the index lists what the folder holds.
WriteOutcome write_skills_to_folder(const std::vector<json::Value>& hits,
                                    const std::filesystem::path& folder, std::string_view query,
                                    SyncMetrics& metrics, const AfterWrite& after = {});

struct ClearOutcome {
  std::vector<std::string> removed;
  std::vector<std::string> protected_;
};

// Removes every managed unprotected skill; saves an index of the kept entries, `last_sync`
// and `created` only. Throws FileError.
ClearOutcome clear_velmaris_skills(const std::filesystem::path& folder);

// {"skills": ..., "last_query": ..., "last_sync": ..., "folder": "<path as given>"}; the
// folder is created when missing.
json::Value list_active_skills(const std::filesystem::path& folder);


// The marker work of both sides, creating nothing but the marker. A name that breaks the
// folder name rule, or that names no directory (a file, a symbolic link, nothing) inside
// `folder`, is no skill folder.
enum class ProtectOutcome { no_folder, already_protected, protected_now };
ProtectOutcome protect_folder(const std::filesystem::path& folder, std::string_view skill_name);
// Whether a marker was there and is now deleted.
bool unprotect_folder(const std::filesystem::path& folder, std::string_view skill_name);
// The sorted names of the directories directly inside `folder` holding a .protected entry;
// nullopt when `folder` does not exist.
std::optional<std::vector<std::string>> protected_folders(const std::filesystem::path& folder);

// The index as the server's list_active_skills reads it: a missing file gives {"skills": {}};
// a file that cannot be read or parsed, is not a JSON object or has a `skills` that is not one
// throws FileError (the calling tool reports it); entries whose folder name breaks the rule
// are dropped, the disk untouched.
json::Value _load_skill_index(const std::filesystem::path& index_path);

// What a sync_skills call's folder work did: as the prompt's sync.
using ServerSyncOutcome = WriteOutcome;

// The folder lock as the server side takes it: the server waits for it without holding up its
// event loop, trying again on a timer of its own. Held until destroyed.
class SkillsFolderLock {
 public:
  // The lock on `folder` (created with its parents when missing) when no other operation
  // holds it, else null. Throws FileError when the folder or the lock file cannot be opened.
  static std::unique_ptr<SkillsFolderLock> try_lock(const std::filesystem::path& folder);
  ~SkillsFolderLock();
  SkillsFolderLock(const SkillsFolderLock&) = delete;
  SkillsFolderLock& operator=(const SkillsFolderLock&) = delete;

 private:
  struct State;
  explicit SkillsFolderLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend ServerSyncOutcome server_sync_skills(SkillsFolderLock&, const std::vector<json::Value>&, std::string_view,
                                              ServerSyncMetrics&, const AfterWrite&);
  friend ClearOutcome server_clear_skills(SkillsFolderLock&);
};

// The sync_skills tool's folder work, with `held` on the folder: writes each hit whose name
// obeys the folder rule and whose folder is managed or missing (_skill_to_markdown; a folder
// or SKILL.md that is a symbolic link is skipped, and so is a folder no sync created), then
// removes the stale entries of the index, in index order: a protected folder keeps its entry
// (after the hits); any other loses its SKILL.md and, when then empty, the folder, except a
// folder written in this run, which keeps its new file. Saves the index (skills, last_query,
// last_sync, metrics.to_dict(), created). Fills the write and delete figures of `metrics`.
// Throws FileError for an index that cannot be read or parsed (nothing changed) or a failing
// file operation (what was written or deleted stays; the index then lists what the folder
// holds).
ServerSyncOutcome server_sync_skills(SkillsFolderLock& held, const std::vector<json::Value>& hits,
                                     std::string_view query, ServerSyncMetrics& metrics,
                                     const AfterWrite& after = {});

// The clear_skills tool's folder work, with `held` on the folder: as clear_velmaris_skills,
// but an index that cannot be read or parsed throws FileError and nothing changes.
ClearOutcome server_clear_skills(SkillsFolderLock& held);

}  // namespace velmaris::core
