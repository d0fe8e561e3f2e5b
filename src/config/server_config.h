// The MCP server's settings: command-line option, then environment, then default,
// each fallback announced on the logger "mcp_velmaris".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/config/environment.h"

namespace velmaris::config {

// The top-level options of the parsed command line: a value option not given is nullopt
// (an option given with an empty value is an empty text), a flag not given is false.
struct ServerArgs {
  std::optional<std::string> db_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> transport;
  std::optional<std::string> namespace_;
  std::optional<std::string> server_path;
  std::optional<std::string> server_host;
  std::optional<std::int64_t> server_port;
  std::optional<std::string> allow_origins;
  std::optional<std::string> allowed_hosts;
  std::optional<std::int64_t> read_timeout;
  bool read_only = false;
  std::optional<std::int64_t> token_limit;
  std::optional<std::int64_t> schema_sample_size;
  std::optional<std::string> skills_folder;
  bool preload_embeddings = false;
  // --server-token-file: a file holding the HTTP transports' bearer token.
  std::optional<std::string> server_token_file;
};

// The seventeen resolved settings, keyed like the server start's arguments.
struct ServerConfig {
  std::string db_url;
  std::string username;
  std::string password;
  std::string database;
  std::string namespace_;
  std::string transport;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> path;
  std::vector<std::string> allow_origins;
  std::vector<std::string> allowed_hosts;
  std::optional<std::int64_t> token_limit;
  std::int64_t read_timeout = 30;
  bool read_only = false;
  std::int64_t schema_sample_size = 1000;
  std::string skills_folder;
  bool preload_embeddings = false;
  // The bearer token every HTTP request must carry; empty for none. From --server-token-file,
  // else VELMARIS_SERVER_TOKEN. A secret: never logged, and not part of the map form.
  std::string server_token;

  // The map form with the seventeen keys in order; absent entries are null. The password
  // is replaced by "***" unless `include_password` is true.
  json::Value to_json(bool include_password = false) const;
};

// A setting that stops the server start; what() is the text shown to the user.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's logger "mcp_velmaris". Its threshold is info from the first call on, unless
// it was given one of its own before.
vlog::Logger& server_logger();

// Supplies the installation's default password when neither option nor environment has one.
using DefaultPassword = std::function<std::string()>;

// The default password of the running installation (its deployment file), or "" when the
// installation has none.
std::string installation_default_password();

// Resolves every setting in order, logging each fallback on server_logger(). Without
// allowed hosts given, the list trusts the server's own host too (e.g. ::1 as [::1]) when the
// transport is not stdio and the host is not a wildcard address. The server token comes
// from --server-token-file (a regular file of at most 4 KiB that neither group nor others
// may read or write; surrounding whitespace dropped), else VELMARIS_SERVER_TOKEN (empty
// counts as unset); a token must be visible ASCII without spaces. Throws
// StartupError for a strict integer or boolean environment value that does not parse, or
// for a token file or token that breaks those rules;
// the records of the settings resolved before it have been written by then.
// Integer environment values follow int(): "1_000" is 1000, " -5 " is -5; a value that
// does not fit 64 bits counts as not an integer. A strict integer that does not parse
// fails with "invalid literal for int() with base 10: '{value}'".
ServerConfig process_config(const ServerArgs& args,
                            const Environment& env = process_environment(),
                            const DefaultPassword& default_password = installation_default_password);

// true / false from a text (trimmed, lower-cased); anything else throws StartupError
// "Invalid boolean value: '{value}'. Must be 'true' or 'false'" with the text as received.
bool parse_boolean_safely(std::string_view value);

}  // namespace velmaris::config
