#include "src/config/neo4j_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"

namespace velmaris::config {
namespace {

constexpr const char* kDefaultName = "neo4j";  // default user name and database

enum class Presence { missing, present, unknown };

// Whether something exists at `path`, links followed. `unknown` when the system refuses
// to say (for example no search permission on a parent directory); *error is then set.
Presence presence(const std::filesystem::path& path, int* error = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::present;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG) return Presence::missing;
  if (error) *error = e;
  return Presence::unknown;
}

struct Utf8Error {
  std::size_t offset;
  std::size_t length;
  const char* reason;
};

// The first invalid UTF-8 sequence in `s`, described as Python's decoder describes it.
std::optional<Utf8Error> find_invalid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;  // no overlong forms
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (c >= 0xE1 && c <= 0xEF) {
      need = 2;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return Utf8Error{i, 1, "invalid start byte"};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Error{i, k, "unexpected end of data"};
      const auto d = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) return Utf8Error{i, k, "invalid continuation byte"};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string utf8_error_text(std::string_view data, const Utf8Error& e) {
  char buf[128];
  if (e.length == 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(data[e.offset]), e.offset, e.reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                  e.offset, e.offset + e.length - 1, e.reason);
  }
  return buf;
}

// The whole file, or the OSError text. `data` holds what was read before a read error (at
// most `max_bytes`; a longer file is an error). Opened without blocking, so that a FIFO or a
// terminal planted at the name never stalls the hook: what is not a regular file is refused
// unread (EISDIR for a directory, EINVAL for anything else).
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& data,
                                     std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fsutil::errno_text(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fsutil::errno_text(code, path);
  }
  const int code = fsutil::read_bounded(fd, data, max_bytes);
  ::close(fd);
  if (code == EFBIG) {
    return "file is larger than " + std::to_string(max_bytes) + " bytes: " + text::quoted(path.string());
  }
  if (code != 0) return fsutil::errno_text(code, path);
  return std::nullopt;
}

void parse_line(std::string_view line, DotenvPairs& out) {
  line = text::strip(line);
  if (line.empty() || line.front() == '#') return;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = text::strip(line.substr(0, eq));
  std::string_view value = text::strip(line.substr(eq + 1));
  for (char quote : {'"', '\''}) {
    while (!value.empty() && value.front() == quote) value.remove_prefix(1);
    while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  }
  out.emplace_back(std::string(key), std::string(value));
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& values,
                                  const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

DotenvPairs read_dotenv_pairs(const std::filesystem::path& path) {
  DotenvPairs values;
  std::optional<std::string> error;
  int stat_error = 0;
  switch (presence(path, &stat_error)) {
    case Presence::missing:
      return values;
    case Presence::unknown:
      error = fsutil::errno_text(stat_error, path);
      break;
    case Presence::present:
      break;
  }

  std::string data;
  if (!error) error = read_file(path, data, kMaxDotenvBytes);
  // Lines are taken while they are complete and valid UTF-8. After a read error only the
  // lines ended before it count; after invalid UTF-8 only the lines that end before it.
  std::size_t usable = data.size();
  bool last_line_complete = !error;
  if (!error) {
    if (auto bad = find_invalid_utf8(data)) {
      error = utf8_error_text(data, *bad);
      usable = bad->offset;
    }
  }

  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find_first_of("\r\n", start);
    const std::size_t content_end = end == std::string::npos ? data.size() : end;
    if (content_end > usable) break;  // the line holds the invalid byte
    if (end == std::string::npos && !last_line_complete) break;
    parse_line(std::string_view(data).substr(start, content_end - start), values);
    if (end == std::string::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }

  if (error) vlog::get("velmaris.core").debug("Failed to read .env file: " + *error);
  return values;
}

std::map<std::string, std::string> load_dotenv_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  for (auto& [key, value] : read_dotenv_pairs(path)) values.insert_or_assign(std::move(key), std::move(value));
  return values;
}

Neo4jSettings resolve_neo4j_settings(const std::optional<std::filesystem::path>& project_root,
                                     const std::optional<std::filesystem::path>& cwd,
                                     const Environment& env) {
  auto first_non_empty = [](std::optional<std::string> a, std::optional<std::string> b) {
    if (a && !a->empty()) return *a;
    if (b && !b->empty()) return *b;
    return std::string();
  };
  Neo4jSettings from_env;
  from_env.uri = first_non_empty(env.get("NEO4J_URI"), env.get("NEO4J_URL"));
  from_env.username = env.get("NEO4J_USERNAME").value_or(kDefaultName);
  from_env.password = env.get("NEO4J_PASSWORD").value_or("");
  from_env.database = env.get("NEO4J_DATABASE").value_or(kDefaultName);
  // The four settings come whole from one source, so a password only ever goes to the
  // address its own source names: a cloned project's .env that names only an address never
  // receives the user's password, and the user's address never receives a project's one.
  if (!from_env.uri.empty() || !from_env.password.empty()) {
    if (from_env.uri.empty() || from_env.password.empty()) {
      vlog::get("velmaris.core")
          .debug(std::string("Neo4j settings come from the environment, which names ") +
                 (from_env.uri.empty() ? "a password but no address" : "an address but no password") +
                 "; a .env file is not read to complete them");
    }
    return from_env;
  }

  std::optional<std::filesystem::path> chosen;
  for (const auto& dir : {project_root, cwd}) {
    if (!dir) continue;
    std::filesystem::path candidate = *dir / ".env";
    if (presence(candidate) != Presence::missing) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (!chosen) return from_env;  // no address and no password anywhere

  const std::map<std::string, std::string> v = load_dotenv_file(*chosen);
  Neo4jSettings s;
  s.uri = first_non_empty(lookup(v, "NEO4J_URI"), lookup(v, "NEO4J_URL"));
  s.username = lookup(v, "NEO4J_USERNAME").value_or(kDefaultName);
  s.password = lookup(v, "NEO4J_PASSWORD").value_or("");
  s.database = lookup(v, "NEO4J_DATABASE").value_or(kDefaultName);
  return s;
}

Neo4jSettings get_neo4j_config(const std::optional<std::filesystem::path>& project_root,
                               const Environment& env) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return resolve_neo4j_settings(project_root, ec ? std::nullopt : std::optional(std::move(cwd)),
                                env);
}

json::Value Neo4jSettings::to_json() const {
  json::Value out = json::Value::object();
  out["uri"] = uri;
  out["username"] = username;
  out["password"] = password;
  out["database"] = database;
  return out;
}

}  // namespace velmaris::config
