// The managed skills folder's own ground rules, shared by the skill store (src/core), the
// scanner's verdicts (src/scanner) and the server's skill tools (src/server): the names of its
// files, the one rule for what can be a skill folder's name, the index file read and written
// through fsutil::Dir (so nothing is reached through a planted symbolic link), and the folder
// lock that every change of the folder holds.
//
// The lock file (kLockName, beside the index) serialises every operation that changes the
// folder: a sync, a clear, a scan verdict. While an operation holds it, the lock file's note
// says an operation is under way, and the note is emptied once the folder and its index agree
// again. An operation killed before that leaves the note, so the next holder knows to heal:
// the temporary files of replacements cut short are removed from the folders the index lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace velmaris::skills_folder {

inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kIndexName = ".velmaris-index.json";
// The lock file beside the index; it stays in place once made.
inline constexpr std::string_view kLockName = ".velmaris-index.lock";
inline constexpr std::string_view kProtectedMarker = ".protected";

// What a scan's verdict does to a skill folder: nothing, a warning banner put in its SKILL.md,
// or its SKILL.md deleted, so the skill never reaches the host.
enum class Verdict { passed, warned, blocked };
// "passed", "warned", "blocked": the verdict's text where it is written (the graph, JSON, the
// console).
std::string_view verdict_name(Verdict verdict);

// A file-system failure, its text in the form Python's OSError shows.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `name` can be a skill folder: one plain path component (not empty, not "." or
// "..", no "/", "\" or NUL), at most kMaxFolderNameBytes long (no longer name can be made on
// disk), and not a name of the folder's own files (beginning ".velmaris-index").
inline constexpr std::size_t kMaxFolderNameBytes = 255;
bool is_folder_name(std::string_view name);
// The same for a value: only a text can be a folder name.
bool is_folder_name_value(const json::Value& name);

// Creates `path` with its parents when missing (as Python's mkdir(parents=True,
// exist_ok=True): a non-directory in the way is "File exists"). Throws FileError.
void create_folder(const std::filesystem::path& path);
// The skills folder, created when missing and opened. The folder itself is what the caller
// names, so a link to it is followed; everything inside is reached without following links.
// Throws FileError.
fsutil::Dir open_folder(const std::filesystem::path& folder);

// The index: `{"skills": {key: folder name, ...}, ...}`.
json::Value empty_index();
// How a damaged index is taken: lenient (a sync starts afresh, after the warning "Failed to
// load skill index: {error}" on velmaris.core) or strict (FileError, for the server's tools,
// which report it and change nothing).
enum class Reading { lenient, strict };
// The index file `name` in `dir`, read without following a link and within bounds on bytes,
// keys and depth. A missing file gives {"skills": {}}. A `skills` member that is not an object
// counts as empty when lenient (and throws when strict); entries whose folder name breaks the
// rule are dropped, the disk untouched.
json::Value load_index(const fsutil::Dir& dir, Reading reading, std::string_view name = kIndexName);
// Replaces the index file with `index` as indented JSON (two spaces, ASCII, no final line
// break). Throws FileError; the old file then stays as it was.
void save_index(const fsutil::Dir& dir, const json::Value& index,
                fsutil::Durability durability = fsutil::Durability::flushed, std::string_view name = kIndexName);

// Removes from `dir` the temporary files that replacements of `target` cut short left there.
void remove_leftovers(const fsutil::Dir& dir, std::string_view target);

// The folder lock, held while an operation changes the folder: the lock file's note says an
// operation is under way from when it is taken until done(). Move-only; released when destroyed.
class FolderLock {
 public:
  // How long an operation waits for another on the same folder to finish its file work.
  static constexpr std::chrono::seconds kTimeout{10};

  // Waits for the lock on `dir` at most `timeout`; throws FileError when it is not had.
  explicit FolderLock(const fsutil::Dir& dir, std::chrono::milliseconds timeout = kTimeout);
  // The lock when no other operation holds it, else nullopt. Throws FileError when the lock
  // file cannot be opened.
  static std::optional<FolderLock> try_lock(const fsutil::Dir& dir);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = default;

  // Whether the previous holder was cut off before it was done.
  bool interrupted() const { return interrupted_; }
  // Removes the temporary files left beside the index by a writer that died (every writer of
  // the index holds this lock, so none of them is live), and after an interruption those
  // beside SKILL.md in every folder `skills` (an index's skills map) lists, which covers every
  // folder an interrupted operation may have written.
  void heal(const json::Value& skills);
  // The operation finished: the folder and its index agree again. A holder that found the
  // folder interrupted and did not heal it leaves the note for the next one.
  void done();

 private:
  FolderLock(const fsutil::Dir& dir, fsutil::FileLock lock);
  const fsutil::Dir* dir_;
  fsutil::FileLock lock_;
  bool interrupted_ = false;
  bool healed_ = false;
};

}  // namespace velmaris::skills_folder
