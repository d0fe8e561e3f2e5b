/*
 * Resolves the server's settings from command-line options, environment variables and fallbacks
 * into a ServerConfig, writing a log record for each source on the server logger. Each setting is
 * described as a Row: an option, up to two variable names, a parser, four notes and a fallback.
 * resolve() walks a Row in that order and reports which source it took. process_config resolves
 * the settings in a fixed sequence, because host, port and path depend on whether the transport is
 * stdio, and the default allowed hosts depend on the resolved host. The bearer token comes from a
 * permission-checked file or from the environment, and to_json turns the result into the map form
 * without that token.
 */
#include "src/config/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "src/config/installation.h"
#include "lib/text/python_text.h"

namespace velmaris::config {
namespace {

// Fallbacks used when neither an option nor an environment variable gives a value; host, port and
// path fall back to these only when the transport is not stdio.
constexpr const char* kDefaultDbUrl = "bolt://localhost:7687";
constexpr const char* kDefaultUsername = "neo4j";
constexpr const char* kDefaultDatabase = "neo4j";
constexpr const char* kDefaultTransport = "stdio";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::int64_t kDefaultPort = 8000;
constexpr const char* kDefaultPath = "/mcp/";
constexpr std::int64_t kDefaultReadTimeout = 30;
constexpr std::int64_t kDefaultSchemaSampleSize = 1000;
constexpr const char* kDefaultSkillsFolder = ".claude/skills";

// A strict integer from the environment: the value, or a StartupError with int()'s message.
std::int64_t strict_int(const std::string& value) {
  // A text that parse_int refuses, including one beyond 64 bits, becomes a StartupError rather
  // than a fallback.
  if (auto n = text::parse_int(value)) return *n;
  throw StartupError("invalid literal for int() with base 10: " + text::quoted(value));
}

// Splits on commas, trims each piece and drops empty ones: " a, ,b," gives {"a","b"}, and an empty
// text gives an empty list.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = value.find(',');
    // When no comma remains, substr(0, npos) takes the whole rest as the last piece.
    const std::string_view piece = text::strip(value.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

// Capitalised as Python prints booleans, so notes such as "set to {}" read True or False.
const char* py_bool(bool value) { return value ? "True" : "False"; }

// Caps both the size check from fstat and the bounded read.
constexpr std::size_t kMaxTokenBytes = 4096;

// A token fit for "Authorization: Bearer <token>": visible ASCII, no spaces.
std::string checked_token(std::string token, const std::string& source) {
  if (token.empty()) throw StartupError("The server token in " + source + " is empty.");
  for (unsigned char c : token) {
    // The range 0x21 to 0x7e excludes space, control bytes, DEL and every byte of 0x80 or above,
    // so any non-ASCII UTF-8 text is refused too.
    if (c < 0x21 || c > 0x7e) {
      throw StartupError("The server token in " + source +
                         " holds a character other than visible ASCII; a bearer token cannot carry it.");
    }
  }
  return token;
}

// The token file's text, refused unless only its owner may read or write it.
std::string read_token_file(const std::string& path) {
  const std::string named = "The server token file " + path;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the regular-file check
  // rejects it; O_NOCTTY keeps a terminal from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw StartupError(named + " cannot be read: " + std::strerror(errno) + ".");
  // Closes the descriptor on every exit, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // fstat on the open descriptor checks the same file that is then read, not whatever the path
  // names later.
  if (::fstat(fd, &st) != 0) throw StartupError(named + " cannot be read: " + std::strerror(errno) + ".");
  if (!S_ISREG(st.st_mode)) throw StartupError(named + " is not a regular file.");
  // 077 selects the group and other bits: mode 0644 leaves 044 and is refused, while 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the shown mode; four octal
    // digits plus the NUL fit in 8 bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw StartupError(named + " may be read or written by others (mode " + mode +
                       "); it must be readable by its owner only: chmod 600 " + path);
  }
  // Refuses an oversized file before reading; the EFBIG check after the read covers a file that
  // grows between fstat and read.
  if (st.st_size > static_cast<off_t>(kMaxTokenBytes)) {
    throw StartupError(named + " is larger than " + std::to_string(kMaxTokenBytes) + " bytes.");
  }
  std::string text;
  const int code = fsutil::read_bounded(fd, text, kMaxTokenBytes);
  if (code == EFBIG) {
    throw StartupError(named + " is larger than " + std::to_string(kMaxTokenBytes) + " bytes.");
  }
  if (code != 0) throw StartupError(named + " cannot be read: " + std::strerror(code) + ".");
  // Drops surrounding whitespace such as a trailing newline; a file holding only whitespace yields
  // "", which checked_token refuses.
  return std::string(text::strip(text));
}

// The server's own host as an allowed-hosts entry ("[::1]" for ::1), or "" for a wildcard
// address, which no client names in its Host header.
std::string own_host_entry(std::string_view host) {
  // Examples: " [::1] " becomes "::1" and returns "[::1]"; "Example.COM" returns "example.com";
  // "[::]" becomes "::" and returns "".
  std::string h = text::ascii_lower(text::strip(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Wildcard binds return "" so the caller adds no entry.
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "*") return "";
  if (h.find(':') != std::string::npos) return "[" + h + "]";
  return h;
}

// A record one source of a setting writes; an empty text writes none. "{}" in the text
// stands for the value.
struct Note {
  vlog::Level level = vlog::Level::info;
  std::string_view text;  // a literal, or a text that outlives the resolution
};
constexpr Note info(std::string_view text) { return {vlog::Level::info, text}; }
constexpr Note warning(std::string_view text) { return {vlog::Level::warning, text}; }

// Which source resolve() took; process_config reads it only for the preload setting.
enum class From { option, environment, fallback };

// One setting: the option, else the first of the variables that is set (its text read by
// `parse`, which may throw StartupError; nullopt: not a value, the fallback is used after
// `invalid`), else the fallback (nullopt: none). Each source writes its note.
template <class T>
struct Row {
  std::optional<T> option;
  // Rows built with one name leave the second element nullptr, which ends the search loop.
  std::array<const char*, 2> variables;  // nullptr: none
  std::optional<T> (*parse)(const std::string&);
  // An empty note writes nothing; `invalid` is written with the fallback value when parse returns
  // nullopt.
  Note on_option, on_environment, invalid, on_fallback;
  std::optional<T> fallback;
};

template <class T>
struct Resolved {
  std::optional<T> value;
  From from;
};

std::string shown(const std::string& value) { return value; }
std::string shown(std::int64_t value) { return std::to_string(value); }
std::string shown(bool value) { return py_bool(value); }

// Only the first "{}" is replaced, e.g. "provided value: {} seconds" with 45 gives "provided
// value: 45 seconds"; with no value, the text is written unchanged.
template <class T>
void write(const vlog::Logger& log, const Note& note, const std::optional<T>& value) {
  if (note.text.empty()) return;
  const auto at = note.text.find("{}");
  if (at == std::string::npos || !value) return log.log(note.level, note.text);
  log.log(note.level, std::string(note.text.substr(0, at)) + shown(*value) + std::string(note.text.substr(at + 2)));
}

template <class T>
Resolved<T> resolve(const vlog::Logger& log, const Environment& env, const Row<T>& row) {
  if (row.option) {
    write(log, row.on_option, row.option);
    return {row.option, From::option};
  }
  for (const char* name : row.variables) {
    if (name == nullptr) break;
    if (auto text = env.get(name)) {
      if (std::optional<T> value = row.parse(*text)) {
        write(log, row.on_environment, value);
        return {value, From::environment};
      }
      write(log, row.invalid, row.fallback);
      return {row.fallback, From::fallback};
    }
  }
  write(log, row.on_fallback, row.fallback);
  return {row.fallback, From::fallback};
}

// as_text never refuses, as_strict_int and as_boolean throw instead of returning nullopt, and only
// as_int yields nullopt, so only as_int rows reach their `invalid` note.
std::optional<std::string> as_text(const std::string& text) { return text; }
std::optional<std::int64_t> as_strict_int(const std::string& text) { return strict_int(text); }
std::optional<std::int64_t> as_int(const std::string& text) { return text::parse_int(text); }
std::optional<bool> as_boolean(const std::string& text) { return parse_boolean_safely(text); }

// An absent flag is nullopt rather than false, so the environment can still set the setting; a
// command line cannot turn it off.
std::optional<bool> flag(bool given) { return given ? std::optional<bool>(true) : std::nullopt; }

// host, port and path, which only the HTTP transports use: a given value is kept under stdio
// too, with a warning; without one, stdio has none and the others a default.
struct Served {
  const char* variable;
  std::string_view given_under_stdio, set_under_stdio, none_under_stdio, default_otherwise;
};
constexpr Served kServedHost{
    "NEO4J_MCP_SERVER_HOST",
    "Warning: Server host provided, but transport is `stdio`. The `server_host` argument will be set, but ignored.",
    "Warning: Server host provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_HOST` environment variable will be set, but ignored.",
    "Info: No server host provided and transport is `stdio`. `server_host` will be None.",
    "Warning: No server host provided and transport is not `stdio`. Using default server host: 127.0.0.1"};
constexpr Served kServedPort{
    "NEO4J_MCP_SERVER_PORT",
    "Warning: Server port provided, but transport is `stdio`. The `server_port` argument will be set, but ignored.",
    "Warning: Server port provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PORT` environment variable will be set, but ignored.",
    "Info: No server port provided and transport is `stdio`. `server_port` will be None.",
    "Warning: No server port provided and transport is not `stdio`. Using default server port: 8000"};
constexpr Served kServedPath{
    "NEO4J_MCP_SERVER_PATH",
    "Warning: Server path provided, but transport is `stdio`. The `server_path` argument will be set, but ignored.",
    "Warning: Server path provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PATH` environment variable will be set, but ignored.",
    "Info: No server path provided and transport is `stdio`. `server_path` will be None.",
    "Warning: No server path provided and transport is not `stdio`. Using default server path: /mcp/"};

// Under stdio the fallback is nullopt, so the setting stays absent unless given, and a given value
// is kept with a warning; otherwise given values pass quietly and the default comes with a
// warning.
template <class T>
Row<T> served(const Served& s, std::optional<T> option, std::optional<T> (*parse)(const std::string&), T fallback,
              bool stdio) {
  if (stdio) {
    return {option, {s.variable}, parse, warning(s.given_under_stdio), warning(s.set_under_stdio), {},
            info(s.none_under_stdio), std::nullopt};
  }
  return {option, {s.variable}, parse, {}, {}, {}, warning(s.default_otherwise), fallback};
}

}  // namespace

// The function-local static runs the lambda once; the info threshold is set only if the logger had
// none.
vlog::Logger& server_logger() {
  static vlog::Logger& logger = [&]() -> vlog::Logger& {
    vlog::Logger& l = vlog::get("mcp_velmaris");
    if (!l.level()) l.set_level(vlog::Level::info);
    return l;
  }();
  return logger;
}

std::string installation_default_password() {
  // Empty when the installation directory yields no default password.
  return read_default_password(installation_directory()).value_or("");
}

bool parse_boolean_safely(std::string_view value) {
  // " TRUE\n" gives true; "yes" throws, quoting the text as received.
  const std::string normalised = text::ascii_lower(text::strip(value));
  if (normalised == "true") return true;
  if (normalised == "false") return false;
  throw StartupError("Invalid boolean value: '" + std::string(value) +
                     "'. Must be 'true' or 'false'");
}

ServerConfig process_config(const ServerArgs& args, const Environment& env,
                            const DefaultPassword& default_password) {
  const vlog::Logger& log = server_logger();
  ServerConfig c;
  // Text settings log only their fallback note; a value from an option or the environment is used
  // silently.
  auto setting = [&](const std::optional<std::string>& option, std::array<const char*, 2> variables,
                  Note on_fallback, std::optional<std::string> fallback) {
    return resolve<std::string>(log, env, {option, variables, as_text, {}, {}, {}, std::move(on_fallback),
                                           std::move(fallback)}).value;
  };

  // NEO4J_URL is looked up before NEO4J_URI; the dereference holds because the fallback is never
  // nullopt.
  c.db_url = *setting(args.db_url, {"NEO4J_URL", "NEO4J_URI"},
                   warning("Warning: No Neo4j connection URL provided. Using default: bolt://localhost:7687"),
                   kDefaultDbUrl);
  c.username = *setting(args.username, {"NEO4J_USERNAME"},
                     warning("Warning: No Neo4j username provided. Using default: neo4j"), kDefaultUsername);
  // The value itself is never shown.
  if (auto v = setting(args.password, {"NEO4J_PASSWORD"},
                    warning("Warning: No Neo4j password provided. Using the installation's default password."),
                    std::nullopt)) {
    c.password = *v;
  } else {
    // The supplier is called only when neither option nor environment gives a password; an empty
    // std::function yields "".
    c.password = default_password ? default_password() : std::string();
  }
  c.database = *setting(args.database, {"NEO4J_DATABASE"},
                     warning("Warning: No Neo4j database provided. Using default: neo4j"), kDefaultDatabase);
  // The fallback "" gives namespace_ a value in every case, so no note is needed for an empty
  // namespace.
  c.namespace_ = *setting(args.namespace_, {"NEO4J_NAMESPACE"},
                       info("Info: No namespace provided. No namespace will be used."), "");
  c.transport = *setting(args.transport, {"NEO4J_TRANSPORT"},
                      warning("Warning: No transport type provided. Using default: stdio"), kDefaultTransport);
  // Must be known before host, port and path are resolved; only the exact text "stdio" counts.
  const bool stdio = c.transport == "stdio";

  c.host = resolve(log, env, served<std::string>(kServedHost, args.server_host, as_text, kDefaultHost, stdio)).value;
  // A non-integer NEO4J_MCP_SERVER_PORT throws even under stdio, where the port is ignored.
  c.port = resolve(log, env, served<std::int64_t>(kServedPort, args.server_port, as_strict_int, kDefaultPort, stdio)).value;
  c.path = resolve(log, env, served<std::string>(kServedPath, args.server_path, as_text, kDefaultPath, stdio)).value;

  if (auto v = setting(args.allow_origins, {"NEO4J_MCP_SERVER_ALLOW_ORIGINS"},
                    info("Info: No allow origins provided. Defaulting to no allowed origins."), std::nullopt)) {
    c.allow_origins = split_list(*v);
  }
  // No fallback note here because the else branch writes its own; a given list replaces the
  // defaults entirely and the own host is not added.
  if (auto v = setting(args.allowed_hosts, {"NEO4J_MCP_SERVER_ALLOWED_HOSTS"}, {}, std::nullopt)) {
    c.allowed_hosts = split_list(*v);
  } else {
    c.allowed_hosts = {"localhost", "127.0.0.1"};
    const std::string own = !stdio && c.host ? own_host_entry(*c.host) : std::string();
    // Keeps the default entries from appearing twice.
    if (!own.empty() && own != "localhost" && own != "127.0.0.1") {
      c.allowed_hosts.push_back(own);
      log.info("Info: No allowed hosts provided. Defaulting to secure mode - only localhost, 127.0.0.1 and the "
               "server's own host " + own + " allowed.");
    } else {
      log.info("Info: No allowed hosts provided. Defaulting to secure mode - only localhost and 127.0.0.1 allowed.");
    }
  }

  // Strict integer with no fallback, so an unset limit stays nullopt; a limit given as an option
  // is used without a note.
  c.token_limit = resolve<std::int64_t>(
      log, env,
      {args.token_limit, {"NEO4J_RESPONSE_TOKEN_LIMIT"}, as_strict_int, {},
       info("Info: Cypher read query token limit provided. Using provided value: {} tokens"), {},
       info("Info: No token limit provided. No token limit will be used."), std::nullopt}).value;
  // Lenient parse: "abc" writes the warning and uses 30, while "1_000" gives 1000.
  c.read_timeout = *resolve<std::int64_t>(
      log, env,
      {args.read_timeout, {"NEO4J_READ_TIMEOUT"}, as_int, {},
       info("Info: Cypher read query timeout provided. Using provided value: {} seconds"),
       warning("Warning: Invalid read timeout provided. Using default: 30 seconds"),
       info("Info: No read timeout provided. Using default: 30 seconds"), kDefaultReadTimeout}).value;
  // From the environment, "false" writes "set to False"; an absent flag leaves the variable in
  // control.
  c.read_only = *resolve<bool>(
      log, env,
      {flag(args.read_only), {"NEO4J_READ_ONLY"}, as_boolean,
       info("Info: Read-only mode set to True via command line argument."),
       info("Info: Read-only mode set to {} via environment variable."), {},
       info("Info: No read-only setting provided. Write queries will be allowed."), false}).value;
  // An environment value that is not an integer falls back silently, unlike the read timeout.
  c.schema_sample_size = *resolve<std::int64_t>(
      log, env,
      {args.schema_sample_size, {"NEO4J_SCHEMA_SAMPLE_SIZE"}, as_int,
       info("Info: Default sample size set to {} via command line argument."),
       info("Info: Default sample size set to {} via environment variable."), {}, {},
       kDefaultSchemaSampleSize}).value;
  // Read from VELMARIS_FOLDER; any text, including an empty one, is accepted from the environment.
  c.skills_folder = *resolve<std::string>(
      log, env,
      {args.skills_folder, {"VELMARIS_FOLDER"}, as_text,
       info("Info: Skills folder set to {} via command line argument."),
       info("Info: Skills folder set to {} via environment variable."), {},
       info("Info: No skills folder provided. Using default: .claude/skills"), kDefaultSkillsFolder}).value;
  // Only the option note is in the row; the environment case is logged below so that it is logged
  // only when the value is true.
  const Resolved<bool> preload = resolve<bool>(
      log, env,
      {flag(args.preload_embeddings), {"VELMARIS_PRELOAD_EMBEDDINGS"}, as_boolean,
       info("Info: Embedding model will be preloaded at startup for faster semantic search."), {}, {}, {}, false});
  c.preload_embeddings = *preload.value;
  // From::environment separates a true value from the variable from a true value from the flag,
  // which has already logged its own note.
  if (preload.from == From::environment && c.preload_embeddings) {
    log.info("Info: Embedding model will be preloaded at startup via environment variable.");
  }

  // The token's value is never logged, only where it came from.
  if (args.server_token_file) {
    // A token file takes precedence, and VELMARIS_SERVER_TOKEN is then not read; any error throws
    // after all earlier settings have written their notes.
    c.server_token = checked_token(read_token_file(*args.server_token_file), *args.server_token_file);
    log.info("Info: Server token read from " + *args.server_token_file +
             ": HTTP clients must send it as a bearer token.");
  } else if (auto v = env.get("VELMARIS_SERVER_TOKEN"); v && !v->empty()) {
    // A value of only spaces passes the emptiness check above, strips to "", and is refused as
    // empty.
    c.server_token = checked_token(std::string(text::strip(*v)), "VELMARIS_SERVER_TOKEN");
    log.info("Info: Server token set via environment variable: HTTP clients must send it as a bearer token.");
  }

  return c;
}

// server_token is never written, whatever include_password is.
json::Value ServerConfig::to_json(bool include_password) const {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  auto optional_int = [](const std::optional<std::int64_t>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Value out = json::Value::object();
  out["db_url"] = db_url;
  out["username"] = username;
  // Masked by default, so logging the map form does not expose the password.
  out["password"] = include_password ? password : std::string("***");
  out["database"] = database;
  out["namespace"] = namespace_;
  out["transport"] = transport;
  out["host"] = optional_text(host);
  out["port"] = optional_int(port);
  out["path"] = optional_text(path);
  out["allow_origins"] = allow_origins;
  out["allowed_hosts"] = allowed_hosts;
  out["token_limit"] = optional_int(token_limit);
  out["read_timeout"] = read_timeout;
  out["read_only"] = read_only;
  out["schema_sample_size"] = schema_sample_size;
  out["skills_folder"] = skills_folder;
  out["preload_embeddings"] = preload_embeddings;
  return out;
}

}  // namespace velmaris::config
