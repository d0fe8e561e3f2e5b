#include "src/core/skills_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/core/render.h"

namespace velmaris::core {
namespace {

namespace stdfs = std::filesystem;
using fsutil::Dir;
using fsutil::EntryKind;

// How long a sync waits for another sync on the same folder to finish its file work.
constexpr auto kLockTimeout = std::chrono::seconds(10);
// An index file larger than this is not read (it counts as unreadable): a planted or
// damaged file must not stall the hook. The index of a sync is a few kilobytes.
constexpr std::size_t kMaxIndexBytes = 4u << 20;
// Nor is one with more keys than this in all its objects: building an ordered object costs
// time that grows with the square of its size. A sync's index holds its hits, the protected
// skills and a dozen metrics.
constexpr std::size_t kMaxIndexKeys = 10000;
// An index nested deeper than this counts as unreadable: ours is three levels deep, and
// writing a deeper one back would cost time and stack with every level.
constexpr int kMaxIndexDepth = 64;
// The most of the query kept in the index's last_query, in code points.
constexpr std::size_t kMaxStoredQuery = 10000;
// What the lock file holds while an operation changes the folder; it is emptied when the
// operation completes, so a non-empty lock file means the last one was interrupted.
constexpr std::string_view kInProgressNote = "in progress\n";

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

[[noreturn]] void throw_errno(int code, const stdfs::path& path) {
  throw FileError(fsutil::errno_text(code, path));
}

[[noreturn]] void throw_error(const fsutil::Error& error) { throw FileError(error.message); }

void check(const fsutil::Status& s) {
  if (!s) throw_error(s.error());
}

void create_folder(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (!ec) return;
  // As Python's mkdir(exist_ok=True): a non-directory in the way is "File exists".
  std::error_code type_ec;
  if (stdfs::exists(path, type_ec) && !stdfs::is_directory(path, type_ec)) throw_errno(EEXIST, path);
  throw_errno(ec.value(), path);
}

// The skills folder, created when missing and opened. The folder itself is what the caller
// names, so a link to it is followed; everything inside is reached without following links.
Dir open_folder(const stdfs::path& folder) {
  create_folder(folder);
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(folder, &error);
  if (!dir) throw_error(error);
  return std::move(*dir);
}

json::Value empty_index() {
  json::Value index = json::Value::object();
  index["skills"] = json::Value::object();
  return index;
}

// The index's skills map with only entries that name a valid folder.
json::Value valid_skills(const json::Value& index) {
  json::Value skills = json::Value::object();
  auto it = index.find("skills");
  if (it == index.end() || !it->is_object()) return skills;
  for (const auto& [key, name] : it->items()) {
    if (is_folder_name_value(name)) skills[key] = name;
  }
  return skills;
}

// The index file's text, read without following a link; nullopt when there is none.
std::optional<std::string> read_index_text(const Dir& dir, std::string_view name = VELMARIS_INDEX_NAME) {
  if (dir.stat(name).kind == EntryKind::missing) return std::nullopt;
  std::string text;
  check(dir.read_file(name, text, kMaxIndexBytes));
  return text;
}

// The index text as JSON; throws with the reason when it is not JSON or holds too many keys.
json::Value parse_index(const std::string& text) {
  std::size_t keys = 0;
  if (json::nests_deeper_than(text, kMaxIndexDepth)) {
    throw std::length_error("the index is nested deeper than " + std::to_string(kMaxIndexDepth) + " levels");
  }
  const json::Value::parser_callback_t count = [&keys](int, json::Value::parse_event_t event, json::Value&) {
    if (event == json::Value::parse_event_t::key && ++keys > kMaxIndexKeys) {
      throw std::length_error("the index holds more than " + std::to_string(kMaxIndexKeys) + " keys");
    }
    return true;
  };
  return json::Value::parse(text, count);
}

json::Value load_index(const Dir& dir) {
  std::string error;
  try {
    std::optional<std::string> text = read_index_text(dir);
    if (!text) return empty_index();
    json::Value parsed = parse_index(*text);
    if (parsed.is_object()) {
      parsed["skills"] = valid_skills(parsed);
      return parsed;
    }
    error = "the index is not a JSON object";
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger().warning("Failed to load skill index: " + error);
  return empty_index();
}

// The index as the server side reads it: a missing file gives {"skills": {}}; a file that
// cannot be read, is not a JSON object or whose `skills` is not an object throws FileError.
// Entries whose folder name breaks the rule are dropped.
json::Value load_index_strict(const Dir& dir, std::string_view name = VELMARIS_INDEX_NAME) {
  const std::optional<std::string> text = read_index_text(dir, name);
  if (!text) return empty_index();
  json::Value parsed;
  try {
    parsed = parse_index(*text);
  } catch (const std::exception& e) {
    throw FileError(e.what());
  }
  if (!parsed.is_object()) throw FileError("the index is not a JSON object");
  auto skills = parsed.find("skills");
  if (skills != parsed.end() && !skills->is_object()) throw FileError("the index's \"skills\" is not a JSON object");
  parsed["skills"] = valid_skills(parsed);
  return parsed;
}

void save_index(const Dir& dir, const json::Value& index,
                fsutil::Durability durability = fsutil::Durability::flushed) {
  check(dir.write_file_atomic(VELMARIS_INDEX_NAME, json::dumps_indented(index, 2), durability));
}

// Sets the index's `created` member to every folder its `skills` lists, once each, in that
// order. The operations here list only folders that a sync created, so this is the record that
// tells them apart from the entries of an index written before it was kept.
void mark_created(json::Value& index) {
  json::Value created = json::Value::array();
  std::set<std::string> seen;
  for (const auto& [key, value] : index["skills"].items()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (seen.insert(name).second) created.push_back(name);
  }
  index[kCreatedMember] = std::move(created);
}

// The last change of the entry `name` in the directory `fd` (not following a link), in
// nanoseconds since the epoch; nullopt when it cannot be seen or `regular_only` and it is no
// regular file.
std::optional<std::int64_t> changed_at(int fd, const char* name, bool regular_only) {
  struct stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The entries of the loaded `index` whose folder a sync created, the only ones an operation
// may write, remove or keep listing. The index names those folders in `created`. An entry whose
// folder it does not name there comes from an index written before that record was kept, when
// a sync also listed a folder it had found (a user's own skill of a hit's name): such a folder
// counts as created unless its SKILL.md is a regular file changed after the index was saved,
// since a sync writes each SKILL.md before it saves its index. The others are the user's: they
// stay as they are and leave the index (a debug record each). Costs one lstat of the index and
// one per such entry, and none for an index that records every folder.
json::Value managed_entries(const Dir& dir, const json::Value& index) {
  std::set<std::string> created;
  if (auto it = index.find(kCreatedMember); it != index.end() && it->is_array()) {
    for (const json::Value& name : *it) {
      if (name.is_string()) created.insert(name.get<std::string>());
    }
  }
  json::Value out = json::Value::object();
  auto skills = index.find("skills");
  if (skills == index.end() || !skills->is_object()) return out;
  std::optional<std::optional<std::int64_t>> saved;  // the index's last change, looked up once
  for (const auto& [key, value] : skills->items()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (created.count(name) == 0) {
      if (!saved) saved = changed_at(dir.fd(), std::string(VELMARIS_INDEX_NAME).c_str(), false);
      std::optional<Dir> sub = dir.open_dir(name);
      const std::optional<std::int64_t> skill = sub ? changed_at(sub->fd(), "SKILL.md", true) : std::nullopt;
      if (skill && *saved && *skill > **saved) {
        logger().debug("No longer managing " + name + ": its " + std::string(kSkillFile) +
                       " changed after the index was saved, so no sync wrote it");
        continue;
      }
    }
    out[key] = value;
  }
  return out;
}

// The hits a sync may write: those whose folder is managed or missing (the sync then creates
// it). A directory of the name that no sync created is the user's own skill: never written,
// listed or reported as synced (a debug record). A link or a file in the way is left to
// write_skill_file.
std::vector<const json::Value*> writable_hits(const Dir& dir, const std::vector<const json::Value*>& hits,
                                              const json::Value& managed) {
  std::set<std::string> ours;
  for (const auto& [key, value] : managed.items()) ours.insert(value.get<std::string>());
  std::set<std::string> left;
  std::vector<const json::Value*> out;
  for (const json::Value* hit : hits) {
    const std::string& name = (*hit)["name"].get_ref<const std::string&>();
    if (ours.count(name) != 0 || dir.stat(name).kind != EntryKind::directory) {
      out.push_back(hit);
    } else if (left.insert(name).second) {
      logger().debug("Leaving " + name + " alone: no sync created that folder");
    }
  }
  return out;
}

// Whether `name` is a temporary file that an interrupted replacement of `target` left.
bool is_leftover_of(std::string_view name, std::string_view target) {
  const std::string prefix = "." + std::string(target) + ".tmp-";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// Removes the temporary files of interrupted replacements of `target` from `dir`.
void remove_leftovers(const Dir& dir, std::string_view target) {
  std::vector<std::string> names;
  if (!dir.list(names)) return;
  for (const std::string& name : names) {
    if (is_leftover_of(name, target) && dir.stat(name).kind == EntryKind::file) (void)dir.remove_file(name);
  }
}

// The folder lock, held while an operation changes the folder and its index. While held, the
// lock file says that an operation is under way; when the previous holder was killed before
// it finished, the temporary files it may have left are removed first.
class FolderLock {
 public:
  // Waits for the lock at most kLockTimeout; throws FileError when it is not had.
  explicit FolderLock(const Dir& dir) : FolderLock(dir, acquire(dir, kLockTimeout)) {}
  // Takes over `lock`, held on the folder's kLockName.
  FolderLock(const Dir& dir, fsutil::FileLock lock) : dir_(dir), lock_(std::move(lock)) {
    interrupted_ = !lock_->read_note().empty();
    (void)lock_->write_note(kInProgressNote);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // The operation finished: the folder and its index agree again.
  void done() { (void)lock_->write_note(""); }

  static fsutil::FileLock acquire(const Dir& dir, std::chrono::milliseconds timeout) {
    fsutil::Error error;
    std::optional<fsutil::FileLock> lock = fsutil::FileLock::acquire(dir, kLockName, timeout, &error);
    if (!lock) throw_error(error);
    return std::move(*lock);
  }

  // The temporary files left beside the index by a writer that died (every writer of the
  // index holds this lock, so none of them is live), and after an interruption those in
  // every folder the index lists (which covers every folder the interrupted operation wrote).
  void heal(const json::Value& skills) const {
    remove_leftovers(dir_, VELMARIS_INDEX_NAME);
    if (!interrupted_) return;
    for (const auto& [key, value] : skills.items()) {
      if (std::optional<Dir> sub = dir_.open_dir(value.get_ref<const std::string&>())) {
        remove_leftovers(*sub, kSkillFile);
      }
    }
  }

 private:
  const Dir& dir_;
  std::optional<fsutil::FileLock> lock_;
  bool interrupted_ = false;
};

// After a write that failed part-way: the folder being written is removed when it is still
// empty, and the index lists what is managed now, so that it agrees with the disk: the
// entries `written` so far (protected ones kept, hits written), then those of `old` whose
// folder still holds a SKILL.md or the marker. Best effort: when even that save fails, the
// index saved before the first change stays, and the next sync cleans up.
void settle_after_failure(const Dir& dir, json::Value index, const json::Value& old, json::Value written,
                          const std::optional<std::string>& writing) {
  if (writing) (void)dir.remove_dir(*writing);
  for (const auto& [key, value] : old.items()) {
    if (written.contains(key)) continue;
    const std::string& name = value.get_ref<const std::string&>();
    std::optional<Dir> sub = dir.open_dir(name);
    if (sub && (sub->stat(kSkillFile).kind == EntryKind::file || sub->stat(kProtectedMarker).kind != EntryKind::missing)) {
      written[key] = name;
    }
  }
  index["skills"] = std::move(written);
  mark_created(index);
  try {
    save_index(dir, index);
  } catch (const FileError&) {
    // No room for a new file: the settled index is shorter than the one saved before the
    // first change, so it is written over that one.
    (void)dir.overwrite_in_place(VELMARIS_INDEX_NAME, json::dumps_indented(index, 2));
  }
}

// Whether the skill folder `name` holds the protection marker (a link named so counts too;
// it is never followed).
bool is_protected(const Dir& dir, const std::string& name) {
  std::optional<Dir> sub = dir.open_dir(name);
  return sub && sub->stat(kProtectedMarker).kind != EntryKind::missing;
}

// Deletes the SKILL.md of a stale folder and the folder when it is then empty. A folder or
// SKILL.md that is a symbolic link is left alone. Returns the size of the deleted file, or
// nullopt when there was none.
std::optional<std::uintmax_t> delete_skill(const Dir& dir, const std::string& name) {
  fsutil::Error error;
  std::optional<Dir> sub = dir.open_dir(name, &error);
  if (!sub) {
    if (error.code.value() == ELOOP) {
      logger().debug("Leaving " + name + " alone: the skill folder is a symbolic link");
    }
    return std::nullopt;
  }
  std::optional<std::uintmax_t> deleted;
  const fsutil::EntryInfo file = sub->stat(kSkillFile);
  if (file.kind == EntryKind::file) {
    check(sub->remove_file(kSkillFile));
    deleted = file.size;
  } else if (file.kind == EntryKind::link) {
    logger().debug("Leaving " + name + "/" + std::string(kSkillFile) + " alone: it is a symbolic link");
  }
  // Errors of this step are ignored; a folder that still holds what an interrupted write
  // left behind is emptied of that first.
  fsutil::Status removed = dir.remove_dir(name);
  if (!removed && removed.error().code.value() == ENOTEMPTY) {
    remove_leftovers(*sub, kSkillFile);
    (void)dir.remove_dir(name);
  }
  return deleted;
}

// Writes `text` as the SKILL.md of the skill folder `name`, making the folder when missing.
// A folder or SKILL.md that is a symbolic link is left alone and false returned. `writing`
// names the folder while a new one is being written, for the clean-up after a failure.
bool write_skill_file(const Dir& dir, const stdfs::path& folder, const std::string& name, const std::string& text,
                      std::optional<std::string>& writing) {
  const fsutil::EntryInfo entry = dir.stat(name);
  if (entry.kind == EntryKind::file || entry.kind == EntryKind::other) throw_errno(EEXIST, folder / name);
  fsutil::Error error;
  std::optional<Dir> sub = entry.kind == EntryKind::link ? std::nullopt : dir.make_dir(name, &error);
  if (!sub && entry.kind != EntryKind::link && error.code.value() != ELOOP) throw_error(error);
  if (!sub) {
    logger().debug("Not writing skill " + name + ": its folder is a symbolic link");
    return false;
  }
  if (sub->stat(kSkillFile).kind == EntryKind::link) {
    logger().debug("Not writing skill " + name + ": its " + std::string(kSkillFile) + " is a symbolic link");
    return false;
  }
  writing = entry.kind == EntryKind::missing ? std::optional<std::string>(name) : std::nullopt;
  // Rebuilt from the graph on every sync, so it is replaced whole but not flushed.
  check(sub->write_file_atomic(kSkillFile, text, fsutil::Durability::unflushed));
  writing.reset();
  return true;
}

// The hits whose name can be a folder; the others are logged and left out.
std::vector<const json::Value*> valid_hits(const std::vector<json::Value>& all_hits) {
  std::vector<const json::Value*> hits;
  for (const json::Value& hit : all_hits) {
    auto name = hit.find("name");
    if (name != hit.end() && is_folder_name_value(*name)) {
      hits.push_back(&hit);
    } else {
      auto id = hit.find("id");
      logger().warning("Skipping skill with invalid folder name: " +
                       (id == hit.end() ? std::string("None") : json::py_str(*id)));
    }
  }
  return hits;
}

// Before anything on disk changes, the index lists every folder a sync may leave behind, so
// that a sync cut short (killed, or failed) is cleaned up by the next one.
void save_pending(const Dir& dir, json::Value loaded, const json::Value& old,
                  const std::vector<const json::Value*>& hits) {
  json::Value pending = old;
  for (const json::Value* hit : hits) pending[index_key(*hit)] = (*hit)["name"];
  if (pending == old) return;
  loaded["skills"] = std::move(pending);
  mark_created(loaded);
  save_index(dir, loaded, fsutil::Durability::unflushed);
}

// The clear of both sides: every entry of `old` whose folder is unprotected loses its SKILL.md
// (and its folder when then empty); the index keeps the protected entries and `last_sync`.
ClearOutcome clear_entries(const Dir& dir, FolderLock& lock, const json::Value& old) {
  lock.heal(old);
  ClearOutcome out;
  json::Value kept = json::Value::object();
  for (const auto& [key, value] : old.items()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (is_protected(dir, name)) {
      out.protected_.push_back(name);
      kept[key] = name;
      continue;
    }
    delete_skill(dir, name);
    out.removed.push_back(name);
  }
  json::Value index = json::Value::object();
  index["skills"] = std::move(kept);
  index["last_sync"] = json::iso_timestamp_local(std::chrono::system_clock::now());
  mark_created(index);
  save_index(dir, index);
  lock.done();
  return out;
}

json::Value stored_query(std::string_view query) { return std::string(::text::utf8_prefix(query, kMaxStoredQuery)); }

// The index a finished sync leaves: `skills`, `last_query`, `last_sync` and `metrics`; the
// folder and its index agree again.
void save_synced(const Dir& dir, FolderLock& lock, json::Value skills, std::string_view query, json::Value metrics) {
  json::Value index = json::Value::object();
  index["skills"] = std::move(skills);
  index["last_query"] = stored_query(query);
  index["last_sync"] = json::iso_timestamp_local(std::chrono::system_clock::now());
  index["metrics"] = std::move(metrics);
  mark_created(index);
  save_index(dir, index);
  lock.done();
}

}  // namespace

bool is_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFolderNameBytes) return false;
  // The folder's own files (the index, its lock, their temporary replacements) are never skills.
  if (name.starts_with(".velmaris-index")) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_folder_name_value(const json::Value& name) {
  return name.is_string() && is_folder_name(name.get_ref<const std::string&>());
}

std::string index_key(const json::Value& hit) {
  auto id = hit.find("id");
  if (id != hit.end() && !id->is_null()) return json::py_str(*id);
  auto name = hit.find("name");
  return name == hit.end() ? std::string("None") : json::py_str(*name);
}

stdfs::path get_velmaris_folder(const stdfs::path& base) {
  create_folder(base);
  return base;
}

stdfs::path get_index_path(const stdfs::path& folder) { return folder / VELMARIS_INDEX_NAME; }

json::Value load_skill_index(const stdfs::path& folder) {
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(folder, &error);
  if (!dir) {
    if (error.code.value() == ENOENT) return empty_index();
    logger().warning("Failed to load skill index: " + error.message);
    return empty_index();
  }
  return load_index(*dir);
}

void save_skill_index(const stdfs::path& folder, const json::Value& index) {
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(folder, &error);
  if (!dir) throw_error(error);
  save_index(*dir, index);
}

WriteOutcome write_skills_to_folder(const std::vector<json::Value>& all_hits, const stdfs::path& folder,
                                    std::string_view query, SyncMetrics& metrics) {
  const std::vector<const json::Value*> valid = valid_hits(all_hits);

  const Dir dir = open_folder(folder);
  FolderLock lock(dir);
  json::Value loaded = load_index(dir);
  const json::Value old = managed_entries(dir, loaded);
  lock.heal(old);
  const std::vector<const json::Value*> hits = writable_hits(dir, valid, old);

  std::set<std::string> hit_keys;
  for (const json::Value* hit : hits) hit_keys.insert(index_key(*hit));

  save_pending(dir, loaded, old, hits);

  WriteOutcome out;
  json::Value skills = json::Value::object();

  // Which folder is being written, for the clean-up after a failure.
  std::optional<std::string> writing;
  try {
    const auto delete_start = std::chrono::steady_clock::now();
    for (const auto& [key, value] : old.items()) {
      if (hit_keys.count(key) != 0) continue;
      const std::string& name = value.get_ref<const std::string&>();
      if (is_protected(dir, name)) {
        out.protected_.push_back(name);
        skills[key] = name;
        continue;
      }
      if (std::optional<std::uintmax_t> size = delete_skill(dir, name)) {
        metrics.files_deleted += 1;
        metrics.total_bytes_deleted += static_cast<std::int64_t>(*size);
      }
      out.removed.push_back(name);
    }
    metrics.delete_time_ms = elapsed_ms(delete_start);

    const auto write_start = std::chrono::steady_clock::now();
    for (const json::Value* hit : hits) {
      const std::string& name = (*hit)["name"].get_ref<const std::string&>();
      const std::string text = skill_to_markdown(*hit);
      if (!write_skill_file(dir, folder, name, text, writing)) continue;
      metrics.files_written += 1;
      metrics.total_bytes_written += static_cast<std::int64_t>(text.size());
      skills[index_key(*hit)] = name;
      auto title = hit->find("title");
      out.synced_names.push_back(name);
      out.synced.push_back(name + ": " + (title == hit->end() ? std::string("Untitled") : json::py_str(*title)));
    }
    metrics.write_time_ms = elapsed_ms(write_start);
  } catch (const FileError&) {
    settle_after_failure(dir, loaded, old, skills, writing);
    throw;
  }

  save_synced(dir, lock, std::move(skills), query, metrics.to_dict());
  return out;
}

ClearOutcome clear_velmaris_skills(const stdfs::path& folder) {
  const Dir dir = open_folder(folder);
  FolderLock lock(dir);
  return clear_entries(dir, lock, managed_entries(dir, load_index(dir)));
}

void drop_index_entries(const stdfs::path& folder, const std::vector<std::string>& names) {
  const Dir dir = open_folder(folder);
  FolderLock lock(dir);
  json::Value index = load_index(dir);
  const json::Value managed = managed_entries(dir, index);
  lock.heal(managed);
  json::Value kept = json::Value::object();
  for (const auto& [key, value] : managed.items()) {
    if (std::find(names.begin(), names.end(), value.get<std::string>()) == names.end()) kept[key] = value;
  }
  index["skills"] = std::move(kept);
  mark_created(index);
  save_index(dir, index);
  lock.done();
}

json::Value list_active_skills(const stdfs::path& folder) {
  const Dir dir = open_folder(folder);
  json::Value index = load_index(dir);
  json::Value out = json::Value::object();
  out["skills"] = index["skills"];
  auto member = [&](const char* key) {
    auto it = index.find(key);
    return it == index.end() ? json::Value(nullptr) : *it;
  };
  out["last_query"] = member("last_query");
  out["last_sync"] = member("last_sync");
  out["folder"] = folder.string();
  return out;
}

std::vector<std::string> list_protected_skills(const stdfs::path& folder) {
  create_folder(folder);
  return protected_folders(folder).value_or(std::vector<std::string>{});
}

json::Value protect_skill(const stdfs::path& folder, std::string_view skill_name) {
  create_folder(folder);
  const std::string name(skill_name);
  json::Value result = json::Value::object();
  switch (protect_folder(folder, skill_name)) {
    case ProtectOutcome::no_folder:
      result["success"] = false;
      result["error"] = "Skill folder not found: " + name;
      return result;
    case ProtectOutcome::already_protected:
      result["success"] = true;
      result["message"] = "Skill '" + name + "' is already protected";
      return result;
    case ProtectOutcome::protected_now: break;
  }
  result["success"] = true;
  result["message"] = "Protected skill: " + name;
  return result;
}

json::Value unprotect_skill(const stdfs::path& folder, std::string_view skill_name) {
  create_folder(folder);
  const std::string name(skill_name);
  json::Value result = json::Value::object();
  if (!unprotect_folder(folder, skill_name)) {
    result["success"] = false;
    result["error"] = "Skill '" + name + "' is not protected";
    return result;
  }
  result["success"] = true;
  result["message"] = "Unprotected skill: " + name;
  return result;
}

namespace {

// The skill folder `name` inside `folder`, opened without following a link; nullopt when
// `name` breaks the folder name rule or is no directory there.
std::optional<Dir> skill_folder(const stdfs::path& folder, std::string_view name) {
  if (!is_folder_name(name)) return std::nullopt;
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(folder, &error);
  if (!dir) {
    if (error.code.value() == ENOENT) return std::nullopt;
    throw_error(error);
  }
  return dir->open_dir(name);
}

}  // namespace

ProtectOutcome protect_folder(const stdfs::path& folder, std::string_view skill_name) {
  std::optional<Dir> sub = skill_folder(folder, skill_name);
  if (!sub) return ProtectOutcome::no_folder;
  if (sub->stat(kProtectedMarker).kind != EntryKind::missing) return ProtectOutcome::already_protected;
  check(sub->create_file(kProtectedMarker));
  return ProtectOutcome::protected_now;
}

bool unprotect_folder(const stdfs::path& folder, std::string_view skill_name) {
  std::optional<Dir> sub = skill_folder(folder, skill_name);
  if (!sub || sub->stat(kProtectedMarker).kind == EntryKind::missing) return false;
  check(sub->remove_file(kProtectedMarker));
  return true;
}

std::optional<std::vector<std::string>> protected_folders(const stdfs::path& folder) {
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(folder, &error);
  if (!dir) {
    if (error.code.value() == ENOENT) return std::nullopt;
    throw_error(error);
  }
  std::vector<std::string> entries;
  check(dir->list(entries));
  std::vector<std::string> names;
  for (const std::string& name : entries) {
    if (dir->stat(name).kind == EntryKind::directory && is_protected(*dir, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

json::Value _load_skill_index(const stdfs::path& index_path) {
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(index_path.parent_path(), &error);
  if (!dir) {
    if (error.code.value() == ENOENT) return empty_index();
    throw_error(error);
  }
  return load_index_strict(*dir, index_path.filename().string());
}

void _save_skill_index(const stdfs::path& folder, const stdfs::path& index_path, const json::Value& index) {
  create_folder(folder);
  fsutil::Error error;
  std::optional<Dir> dir = Dir::open(index_path.parent_path(), &error);
  if (!dir) throw_error(error);
  check(dir->write_file_atomic(index_path.filename().string(), json::dumps_indented(index, 2)));
}

struct SkillsFolderLock::State {
  explicit State(Dir opened) : dir(std::move(opened)) {}
  Dir dir;
  std::optional<FolderLock> lock;
  stdfs::path folder;
};

SkillsFolderLock::SkillsFolderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
SkillsFolderLock::~SkillsFolderLock() = default;

std::unique_ptr<SkillsFolderLock> SkillsFolderLock::try_lock(const stdfs::path& folder) {
  auto state = std::make_unique<State>(open_folder(folder));
  fsutil::Error error;
  std::optional<fsutil::FileLock> lock =
      fsutil::FileLock::acquire(state->dir, kLockName, std::chrono::milliseconds(0), &error);
  if (!lock) {
    if (error.code.value() == ETIMEDOUT) return nullptr;
    throw_error(error);
  }
  state->lock.emplace(state->dir, std::move(*lock));
  state->folder = folder;
  return std::unique_ptr<SkillsFolderLock>(new SkillsFolderLock(std::move(state)));
}

ServerSyncOutcome server_sync_skills(SkillsFolderLock& held, const std::vector<json::Value>& all_hits,
                                     std::string_view query, ServerSyncMetrics& metrics) {
  const Dir& dir = held.state_->dir;
  FolderLock& lock = *held.state_->lock;
  json::Value loaded = load_index_strict(dir);
  const json::Value old = managed_entries(dir, loaded);
  lock.heal(old);
  const std::vector<const json::Value*> hits = writable_hits(dir, valid_hits(all_hits), old);
  save_pending(dir, loaded, old, hits);

  ServerSyncOutcome out;
  json::Value skills = json::Value::object();
  std::set<std::string> written;  // folder names written in this run
  std::optional<std::string> writing;
  try {
    const auto write_start = std::chrono::steady_clock::now();
    for (const json::Value* hit : hits) {
      const std::string& name = (*hit)["name"].get_ref<const std::string&>();
      const std::string text = _skill_to_markdown(*hit);
      if (!write_skill_file(dir, held.state_->folder, name, text, writing)) continue;
      metrics.files_written += 1;
      metrics.total_bytes_written += static_cast<std::int64_t>(text.size());
      skills[index_key(*hit)] = name;  // a repeated key keeps its first position
      written.insert(name);
      auto title = hit->find("title");
      out.synced.push_back(name + ": " + (title == hit->end() ? std::string("None") : json::py_str(*title)));
      out.synced_names.push_back(name);
    }
    metrics.write_time_ms = elapsed_ms(write_start);

    const auto delete_start = std::chrono::steady_clock::now();
    for (const auto& [key, value] : old.items()) {
      if (skills.contains(key)) continue;
      const std::string& name = value.get_ref<const std::string&>();
      if (is_protected(dir, name)) {
        out.protected_.push_back(name);
        skills[key] = name;
        continue;
      }
      // A folder written in this run holds a new skill: its stale entry leaves the index, the
      // folder stays.
      if (written.count(name) == 0) {
        if (std::optional<std::uintmax_t> size = delete_skill(dir, name)) {
          metrics.files_deleted += 1;
          metrics.total_bytes_deleted += static_cast<std::int64_t>(*size);
        }
      }
      out.removed.push_back(name);
    }
    metrics.delete_time_ms = elapsed_ms(delete_start);
  } catch (const FileError&) {
    settle_after_failure(dir, loaded, old, skills, writing);
    throw;
  }

  save_synced(dir, lock, std::move(skills), query, metrics.to_dict());
  return out;
}

ClearOutcome server_clear_skills(SkillsFolderLock& held) {
  const Dir& dir = held.state_->dir;
  return clear_entries(dir, *held.state_->lock, managed_entries(dir, load_index_strict(dir)));
}

}  // namespace velmaris::core
