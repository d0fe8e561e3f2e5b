#include "src/core/skills_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "src/core/render.h"

namespace velmaris::core {
namespace {

namespace stdfs = std::filesystem;

// How long a sync waits for another sync on the same folder to finish its file work.
constexpr auto kLockTimeout = std::chrono::seconds(10);

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

[[noreturn]] void throw_errno(int code, const stdfs::path& path) {
  throw FileError(fsutil::errno_text(code, path));
}

// The whole file, or the errno of the failure.
std::optional<int> read_file(const stdfs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return code;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// Whether an entry of that name exists, without following a final symbolic link.
bool entry_exists(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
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

fsutil::FileLock lock_folder(const stdfs::path& folder) {
  fsutil::Error error;
  auto lock = fsutil::FileLock::acquire(folder / kLockName, kLockTimeout, &error);
  if (!lock) throw FileError(error.message);
  return std::move(*lock);
}

// Deletes the SKILL.md of a stale folder and the folder when it is then empty.
// Returns the size of the deleted file, or nullopt when there was none.
std::optional<std::uintmax_t> delete_skill(const stdfs::path& dir) {
  const stdfs::path file = dir / kSkillFile;
  std::optional<std::uintmax_t> deleted;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (::unlink(file.c_str()) != 0) throw_errno(errno, file);
    deleted = static_cast<std::uintmax_t>(st.st_size);
  }
  std::error_code ec;
  if (stdfs::is_directory(dir, ec) && stdfs::is_empty(dir, ec) && !ec) {
    ::rmdir(dir.c_str());  // errors of this step are ignored
  }
  return deleted;
}

}  // namespace

bool is_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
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
  const stdfs::path path = get_index_path(folder);
  if (!entry_exists(path)) return empty_index();
  std::string text;
  std::string error;
  if (std::optional<int> code = read_file(path, text)) {
    error = fsutil::errno_text(*code, path);
  } else {
    json::Value parsed = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      try {
        json::Value again = json::Value::parse(text);
        (void)again;
        error = "invalid JSON";
      } catch (const std::exception& e) {
        error = e.what();
      }
    } else if (!parsed.is_object()) {
      error = "the index is not a JSON object";
    } else {
      parsed["skills"] = valid_skills(parsed);
      return parsed;
    }
  }
  logger().warning("Failed to load skill index: " + error);
  return empty_index();
}

void save_skill_index(const stdfs::path& folder, const json::Value& index) {
  const std::string text = json::dumps_indented(index, 2);
  fsutil::Status s = fsutil::write_file_atomic(get_index_path(folder), text);
  if (!s) throw FileError(s.error().message);
}

WriteOutcome write_skills_to_folder(const std::vector<json::Value>& all_hits, const stdfs::path& folder,
                                    std::string_view query, SyncMetrics& metrics) {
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

  create_folder(folder);
  fsutil::FileLock lock = lock_folder(folder);
  const json::Value old = load_skill_index(folder)["skills"];

  std::set<std::string> hit_keys;
  for (const json::Value* hit : hits) hit_keys.insert(index_key(*hit));

  WriteOutcome out;
  json::Value skills = json::Value::object();

  const auto delete_start = std::chrono::steady_clock::now();
  for (const auto& [key, value] : old.items()) {
    if (hit_keys.count(key) != 0) continue;
    const std::string& name = value.get_ref<const std::string&>();
    const stdfs::path dir = folder / name;
    if (entry_exists(dir / kProtectedMarker)) {
      out.protected_.push_back(name);
      skills[key] = name;
      continue;
    }
    if (std::optional<std::uintmax_t> size = delete_skill(dir)) {
      metrics.files_deleted += 1;
      metrics.total_bytes_deleted += static_cast<std::int64_t>(*size);
    }
    out.removed.push_back(name);
  }
  metrics.delete_time_ms = elapsed_ms(delete_start);

  const auto write_start = std::chrono::steady_clock::now();
  for (const json::Value* hit : hits) {
    const std::string& name = (*hit)["name"].get_ref<const std::string&>();
    const stdfs::path dir = folder / name;
    create_folder(dir);
    const std::string text = skill_to_markdown(*hit);
    // Rebuilt from the graph on every sync, so it is replaced whole but not flushed.
    fsutil::Status s = fsutil::write_file_atomic(dir / kSkillFile, text, fsutil::Durability::unflushed);
    if (!s) throw FileError(s.error().message);
    metrics.files_written += 1;
    metrics.total_bytes_written += static_cast<std::int64_t>(text.size());
    skills[index_key(*hit)] = name;
    auto title = hit->find("title");
    out.synced_names.push_back(name);
    out.synced.push_back(name + ": " + (title == hit->end() ? std::string("Untitled") : json::py_str(*title)));
  }
  metrics.write_time_ms = elapsed_ms(write_start);

  json::Value index = json::Value::object();
  index["skills"] = std::move(skills);
  index["last_query"] = std::string(query);
  index["last_sync"] = json::iso_timestamp_local(std::chrono::system_clock::now());
  index["metrics"] = metrics.to_dict();
  save_skill_index(folder, index);
  return out;
}

ClearOutcome clear_velmaris_skills(const stdfs::path& folder) {
  create_folder(folder);
  fsutil::FileLock lock = lock_folder(folder);
  const json::Value old = load_skill_index(folder)["skills"];
  ClearOutcome out;
  json::Value kept = json::Value::object();
  for (const auto& [key, value] : old.items()) {
    const std::string& name = value.get_ref<const std::string&>();
    const stdfs::path dir = folder / name;
    if (entry_exists(dir / kProtectedMarker)) {
      out.protected_.push_back(name);
      kept[key] = name;
      continue;
    }
    delete_skill(dir);
    out.removed.push_back(name);
  }
  json::Value index = json::Value::object();
  index["skills"] = std::move(kept);
  index["last_sync"] = json::iso_timestamp_local(std::chrono::system_clock::now());
  save_skill_index(folder, index);
  return out;
}

void drop_index_entries(const stdfs::path& folder, const std::vector<std::string>& names) {
  fsutil::FileLock lock = lock_folder(folder);
  json::Value index = load_skill_index(folder);
  json::Value kept = json::Value::object();
  for (const auto& [key, value] : index["skills"].items()) {
    if (std::find(names.begin(), names.end(), value.get<std::string>()) == names.end()) kept[key] = value;
  }
  index["skills"] = std::move(kept);
  save_skill_index(folder, index);
}

json::Value list_active_skills(const stdfs::path& folder) {
  create_folder(folder);
  json::Value index = load_skill_index(folder);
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
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (entry_exists(it->path() / kProtectedMarker)) names.push_back(it->path().filename().string());
  }
  if (ec) throw_errno(ec.value(), folder);
  std::sort(names.begin(), names.end());
  return names;
}

json::Value protect_skill(const stdfs::path& folder, std::string_view skill_name) {
  create_folder(folder);
  const std::string name(skill_name);
  json::Value result = json::Value::object();
  std::error_code ec;
  if (!is_folder_name(skill_name) || !stdfs::is_directory(folder / name, ec)) {
    result["success"] = false;
    result["error"] = "Skill folder not found: " + name;
    return result;
  }
  const stdfs::path marker = folder / name / kProtectedMarker;
  if (entry_exists(marker)) {
    result["success"] = true;
    result["message"] = "Skill '" + name + "' is already protected";
    return result;
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno, marker);
  ::close(fd);
  result["success"] = true;
  result["message"] = "Protected skill: " + name;
  return result;
}

json::Value unprotect_skill(const stdfs::path& folder, std::string_view skill_name) {
  create_folder(folder);
  const std::string name(skill_name);
  json::Value result = json::Value::object();
  const stdfs::path marker = folder / name / kProtectedMarker;
  if (!is_folder_name(skill_name) || !entry_exists(marker)) {
    result["success"] = false;
    result["error"] = "Skill '" + name + "' is not protected";
    return result;
  }
  if (::unlink(marker.c_str()) != 0) throw_errno(errno, marker);
  result["success"] = true;
  result["message"] = "Unprotected skill: " + name;
  return result;
}

json::Value _load_skill_index(const stdfs::path& index_path) {
  if (!entry_exists(index_path)) return empty_index();
  std::string text;
  if (std::optional<int> code = read_file(index_path, text)) throw_errno(*code, index_path);
  try {
    return json::Value::parse(text);
  } catch (const std::exception& e) {
    throw FileError(e.what());
  }
}

void _save_skill_index(const stdfs::path& folder, const stdfs::path& index_path, const json::Value& index) {
  create_folder(folder);
  fsutil::Status s = fsutil::write_file_atomic(index_path, json::dumps_indented(index, 2));
  if (!s) throw FileError(s.error().message);
}

}  // namespace velmaris::core
