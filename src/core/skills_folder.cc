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
using skills_folder::create_folder;
using skills_folder::empty_index;
using skills_folder::FolderLock;
using skills_folder::open_folder;
using skills_folder::Reading;
using skills_folder::remove_leftovers;

json::Value load_index(const Dir& dir) { return skills_folder::load_index(dir, Reading::lenient); }
json::Value load_index_strict(const Dir& dir, std::string_view name = VELMARIS_INDEX_NAME) {
  return skills_folder::load_index(dir, Reading::strict, name);
}
void save_index(const Dir& dir, const json::Value& index,
                fsutil::Durability durability = fsutil::Durability::flushed) {
  skills_folder::save_index(dir, index, durability);
}

// The most of the query kept in the index's last_query, in code points.
constexpr std::size_t kMaxStoredQuery = 10000;

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

[[noreturn]] void throw_error(const fsutil::Error& error) { throw FileError(error.message); }

void check(const fsutil::Status& s) {
  if (!s) throw_error(s.error());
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
  if (entry.kind == EntryKind::file || entry.kind == EntryKind::other) throw FileError(fsutil::errno_text(EEXIST, folder / name));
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

// Leaves the folders `names` out of a sync's outcome and the index's `skills`.
void leave_out(const std::vector<std::string>& names, WriteOutcome& out, json::Value& skills) {
  if (names.empty()) return;
  const std::set<std::string> gone(names.begin(), names.end());
  WriteOutcome kept{{}, std::move(out.removed), std::move(out.protected_), {}};
  for (std::size_t i = 0; i < out.synced_names.size(); ++i) {
    if (gone.count(out.synced_names[i]) != 0) continue;
    kept.synced.push_back(std::move(out.synced[i]));
    kept.synced_names.push_back(std::move(out.synced_names[i]));
  }
  out = std::move(kept);
  json::Value left = json::Value::object();
  for (const auto& [key, value] : skills.items()) {
    if (gone.count(value.get<std::string>()) == 0) left[key] = value;
  }
  skills = std::move(left);
}

// The two orders of a sync. The prompt's sync removes the stale skills before it writes the
// hits; the sync_skills tool writes first and then removes, and never deletes a folder it wrote
// in the same run (a stale entry of that folder's name just leaves the index).
enum class Order { remove_then_write, write_then_remove };

struct SyncKind {
  Order order;
  std::string (*render)(const json::Value& hit);
  const char* untitled;  // the title shown for a hit without one
};
constexpr SyncKind kHookSync{Order::remove_then_write, skill_to_markdown, "Untitled"};
constexpr SyncKind kServerSync{Order::write_then_remove, _skill_to_markdown, "None"};

// One sync of the folder `dir` under `lock`: the managed entries of `loaded` healed, the
// writable `valid` hits recorded as pending, the stale entries removed (protected ones kept,
// after the hits) and the hits written, in the kind's order, then the index saved. Fills the
// write and delete figures of `metrics`. On FileError, what was deleted or written stays and
// the index lists what the folder holds.
template <class Metrics>
WriteOutcome sync_entries(const Dir& dir, FolderLock& lock, const stdfs::path& folder, json::Value loaded,
                          const std::vector<const json::Value*>& valid, std::string_view query, Metrics& metrics,
                          const SyncKind& kind, const AfterWrite& after) {
  const json::Value old = managed_entries(dir, loaded);
  lock.heal(old);
  const std::vector<const json::Value*> hits = writable_hits(dir, valid, old);
  std::set<std::string> hit_keys;
  for (const json::Value* hit : hits) hit_keys.insert(index_key(*hit));
  save_pending(dir, loaded, old, hits);

  WriteOutcome out;
  json::Value skills = json::Value::object();
  std::set<std::string> written;  // folder names written in this run
  std::optional<std::string> writing;  // the folder being written, for the clean-up after a failure
  const auto remove_stale = [&] {
    const auto delete_start = std::chrono::steady_clock::now();
    for (const auto& [key, value] : old.items()) {
      // Before the writes, a hit's entry is not stale; after them, a written one is not.
      if (kind.order == Order::remove_then_write ? hit_keys.count(key) != 0 : skills.contains(key)) continue;
      const std::string& name = value.template get_ref<const std::string&>();
      if (is_protected(dir, name)) {
        out.protected_.push_back(name);
        skills[key] = name;
        continue;
      }
      if (written.count(name) == 0) {
        if (std::optional<std::uintmax_t> size = delete_skill(dir, name)) {
          metrics.files_deleted += 1;
          metrics.total_bytes_deleted += static_cast<std::int64_t>(*size);
        }
      }
      out.removed.push_back(name);
    }
    metrics.delete_time_ms = elapsed_ms(delete_start);
  };
  const auto write_hits = [&] {
    const auto write_start = std::chrono::steady_clock::now();
    for (const json::Value* hit : hits) {
      const std::string& name = (*hit)["name"].template get_ref<const std::string&>();
      const std::string text = kind.render(*hit);
      if (!write_skill_file(dir, folder, name, text, writing)) continue;
      metrics.files_written += 1;
      metrics.total_bytes_written += static_cast<std::int64_t>(text.size());
      skills[index_key(*hit)] = name;  // a repeated key keeps its first position
      written.insert(name);
      auto title = hit->find("title");
      out.synced.push_back(name + ": " + (title == hit->end() ? std::string(kind.untitled) : json::py_str(*title)));
      out.synced_names.push_back(name);
    }
    metrics.write_time_ms = elapsed_ms(write_start);
  };
  try {
    if (kind.order == Order::remove_then_write) {
      remove_stale();
      write_hits();
    } else {
      write_hits();
      remove_stale();
    }
  } catch (const FileError&) {
    settle_after_failure(dir, loaded, old, skills, writing);
    throw;
  }
  if (after) leave_out(after(folder, out.synced_names, lock), out, skills);
  save_synced(dir, lock, std::move(skills), query, metrics.to_dict());
  return out;
}

}  // namespace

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

WriteOutcome write_skills_to_folder(const std::vector<json::Value>& all_hits, const stdfs::path& folder,
                                    std::string_view query, SyncMetrics& metrics, const AfterWrite& after) {
  const std::vector<const json::Value*> valid = valid_hits(all_hits);
  const Dir dir = open_folder(folder);
  FolderLock lock(dir);
  return sync_entries(dir, lock, folder, load_index(dir), valid, query, metrics, kHookSync, after);
}

ClearOutcome clear_velmaris_skills(const stdfs::path& folder) {
  const Dir dir = open_folder(folder);
  FolderLock lock(dir);
  return clear_entries(dir, lock, managed_entries(dir, load_index(dir)));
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
  state->lock = FolderLock::try_lock(state->dir);
  if (!state->lock) return nullptr;
  state->folder = folder;
  return std::unique_ptr<SkillsFolderLock>(new SkillsFolderLock(std::move(state)));
}

ServerSyncOutcome server_sync_skills(SkillsFolderLock& held, const std::vector<json::Value>& all_hits,
                                     std::string_view query, ServerSyncMetrics& metrics, const AfterWrite& after) {
  const Dir& dir = held.state_->dir;
  return sync_entries(dir, *held.state_->lock, held.state_->folder, load_index_strict(dir), valid_hits(all_hits),
                      query, metrics, kServerSync, after);
}

ClearOutcome server_clear_skills(SkillsFolderLock& held) {
  const Dir& dir = held.state_->dir;
  return clear_entries(dir, *held.state_->lock, managed_entries(dir, load_index_strict(dir)));
}

}  // namespace velmaris::core
