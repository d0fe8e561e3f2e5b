// The hook side's Neo4j connection: the environment or one .env file, never a mix of the two.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "src/config/environment.h"

namespace velmaris::config {

struct Neo4jSettings {
  std::string uri;
  std::string username = "neo4j";
  std::string password;
  std::string database = "neo4j";

  // Both the address and the password are known.
  bool configured() const { return !uri.empty() && !password.empty(); }
  // {"uri", "username", "password", "database"} in that order.
  json::Value to_json() const;
};

// The key/value pairs of a .env file, in file order (a key may come more than once). Never
// fails: on a read error (no permission, invalid UTF-8, a directory, more than
// kMaxDotenvBytes, anything else that is no regular file: a FIFO or a device is refused
// unread, never waited on) the pairs of the lines completed before it are returned and a
// debug record "Failed to read .env file: {error}" goes to "velmaris.core".
//
// Nothing at `path` gives no pairs and no record. Lines end at LF, CR LF or CR; each line is
// trimmed (Python's str.strip() whitespace), and empty lines, lines that begin with "#" and
// lines without "=" are skipped. Key and value are the trimmed parts around the first "=";
// the value then loses every leading and trailing '"', then every leading and trailing "'".
// There is no "export", no inline comment, no escape and no expansion. The text is UTF-8
// without special treatment of a byte-order mark (it becomes part of the first key). With
// invalid UTF-8 the lines before the one that holds it are kept; the error names the byte
// and its offset in the file, as "'utf-8' codec can't decode byte 0xff in position 12:
// invalid start byte".
inline constexpr std::size_t kMaxDotenvBytes = 1 << 20;
using DotenvPairs = std::vector<std::pair<std::string, std::string>>;
DotenvPairs read_dotenv_pairs(const std::filesystem::path& path);

// read_dotenv_pairs as a map: a later key replaces an earlier one.
std::map<std::string, std::string> load_dotenv_file(const std::filesystem::path& path);

// The four settings as one set from one source, never mixed: the environment's when it
// names an address (NEO4J_URI, else NEO4J_URL) or a password (each when not empty); else
// those of the first .env among <project_root>/.env and <cwd>/.env that exists, each key it
// lacks at its default; else the environment's (which then name no address or password).
// A source that names only one of address and password gives an unconfigured record; the
// other source never completes it (a debug record to "velmaris.core" says so).
Neo4jSettings get_neo4j_config(const std::optional<std::filesystem::path>& project_root = std::nullopt,
                               const Environment& env = process_environment());

// get_neo4j_config with the working directory given; nullopt leaves the working
// directory's .env out. get_neo4j_config passes the process's working directory, or
// nullopt when it cannot be told. A candidate whose existence cannot be tested (no
// permission) counts as existing, so it is the one file tried.
Neo4jSettings resolve_neo4j_settings(const std::optional<std::filesystem::path>& project_root,
                                     const std::optional<std::filesystem::path>& cwd,
                                     const Environment& env);

}  // namespace velmaris::config
