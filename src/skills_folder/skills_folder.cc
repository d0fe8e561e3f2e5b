#include "src/skills_folder/skills_folder.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "lib/log/log.h"

namespace velmaris::skills_folder {
namespace {

namespace stdfs = std::filesystem;
using fsutil::Dir;
using fsutil::EntryKind;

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
// What the lock file holds while an operation changes the folder; it is emptied when the
// operation completes, so a non-empty lock file means the last one was interrupted.
constexpr std::string_view kInProgressNote = "in progress\n";

[[noreturn]] void throw_errno(int code, const stdfs::path& path) {
  throw FileError(fsutil::errno_text(code, path));
}

[[noreturn]] void throw_error(const fsutil::Error& error) { throw FileError(error.message); }

void check(const fsutil::Status& s) {
  if (!s) throw_error(s.error());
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
std::optional<std::string> read_index_text(const Dir& dir, std::string_view name) {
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

json::Value load_lenient(const Dir& dir, std::string_view name) {
  std::string error;
  try {
    std::optional<std::string> text = read_index_text(dir, name);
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
  vlog::get("velmaris.core").warning("Failed to load skill index: " + error);
  return empty_index();
}

json::Value load_strict(const Dir& dir, std::string_view name) {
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

// Whether `name` is a temporary file that an interrupted replacement of `target` left.
bool is_leftover_of(std::string_view name, std::string_view target) {
  const std::string prefix = "." + std::string(target) + ".tmp-";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void remove_leftovers(const Dir& dir, std::string_view target) {
  std::vector<std::string> names;
  if (!dir.list(names)) return;
  for (const std::string& name : names) {
    if (is_leftover_of(name, target) && dir.stat(name).kind == EntryKind::file) (void)dir.remove_file(name);
  }
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::warned: return "warned";
    case Verdict::blocked: return "blocked";
    case Verdict::passed: break;
  }
  return "passed";
}

bool is_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFolderNameBytes) return false;
  // The folder's own files (the index, its lock, their temporary replacements) are never skills.
  if (name.starts_with(".velmaris-index")) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_folder_name_value(const json::Value& name) {
  return name.is_string() && is_folder_name(name.get_ref<const std::string&>());
}

void create_folder(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (!ec) return;
  std::error_code type_ec;
  if (stdfs::exists(path, type_ec) && !stdfs::is_directory(path, type_ec)) throw_errno(EEXIST, path);
  throw_errno(ec.value(), path);
}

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

json::Value load_index(const Dir& dir, Reading reading, std::string_view name) {
  return reading == Reading::strict ? load_strict(dir, name) : load_lenient(dir, name);
}

void save_index(const Dir& dir, const json::Value& index, fsutil::Durability durability, std::string_view name) {
  check(dir.write_file_atomic(name, json::dumps_indented(index, 2), durability));
}

FolderLock::FolderLock(const Dir& dir, std::chrono::milliseconds timeout)
    : FolderLock(dir, [&] {
        fsutil::Error error;
        std::optional<fsutil::FileLock> lock = fsutil::FileLock::acquire(dir, kLockName, timeout, &error);
        if (!lock) throw_error(error);
        return std::move(*lock);
      }()) {}

FolderLock::FolderLock(const Dir& dir, fsutil::FileLock lock) : dir_(&dir), lock_(std::move(lock)) {
  interrupted_ = !lock_.read_note().empty();
  (void)lock_.write_note(kInProgressNote);
}

std::optional<FolderLock> FolderLock::try_lock(const Dir& dir) {
  fsutil::Error error;
  std::optional<fsutil::FileLock> lock = fsutil::FileLock::acquire(dir, kLockName, std::chrono::milliseconds(0), &error);
  if (!lock) {
    if (error.code.value() == ETIMEDOUT) return std::nullopt;
    throw_error(error);
  }
  return FolderLock(dir, std::move(*lock));
}

void FolderLock::heal(const json::Value& skills) {
  remove_leftovers(*dir_, kIndexName);
  healed_ = true;
  if (!interrupted_) return;
  for (const auto& [key, value] : skills.items()) {
    if (std::optional<Dir> sub = dir_->open_dir(value.get_ref<const std::string&>())) {
      remove_leftovers(*sub, kSkillFile);
    }
  }
}

void FolderLock::done() {
  if (interrupted_ && !healed_) return;
  (void)lock_.write_note("");
}

}  // namespace velmaris::skills_folder
