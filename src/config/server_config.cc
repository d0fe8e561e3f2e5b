#include "src/config/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log/log.h"
#include "src/config/installation.h"
#include "lib/text/python_text.h"

namespace velmaris::config {
namespace {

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
  if (auto n = text::parse_int(value)) return *n;
  throw StartupError("invalid literal for int() with base 10: " + text::quoted(value));
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = text::strip(value.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

constexpr std::size_t kMaxTokenBytes = 4096;

// A token fit for "Authorization: Bearer <token>": visible ASCII, no spaces.
std::string checked_token(std::string token, const std::string& source) {
  if (token.empty()) throw StartupError("The server token in " + source + " is empty.");
  for (unsigned char c : token) {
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw StartupError(named + " cannot be read: " + std::strerror(errno) + ".");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw StartupError(named + " cannot be read: " + std::strerror(errno) + ".");
  if (!S_ISREG(st.st_mode)) throw StartupError(named + " is not a regular file.");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw StartupError(named + " may be read or written by others (mode " + mode +
                       "); it must be readable by its owner only: chmod 600 " + path);
  }
  if (st.st_size > static_cast<off_t>(kMaxTokenBytes)) {
    throw StartupError(named + " is larger than " + std::to_string(kMaxTokenBytes) + " bytes.");
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StartupError(named + " cannot be read: " + std::strerror(errno) + ".");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxTokenBytes) {
      throw StartupError(named + " is larger than " + std::to_string(kMaxTokenBytes) + " bytes.");
    }
  }
  return std::string(text::strip(text));
}

// The server's own host as an allowed-hosts entry ("[::1]" for ::1), or "" for a wildcard
// address, which no client names in its Host header.
std::string own_host_entry(std::string_view host) {
  std::string h = text::ascii_lower(text::strip(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "*") return "";
  if (h.find(':') != std::string::npos) return "[" + h + "]";
  return h;
}

}  // namespace

vlog::Logger& server_logger() {
  static vlog::Logger& logger = [&]() -> vlog::Logger& {
    vlog::Logger& l = vlog::get("mcp_velmaris");
    if (!l.level()) l.set_level(vlog::Level::info);
    return l;
  }();
  return logger;
}

std::string installation_default_password() {
  return read_default_password(installation_directory()).value_or("");
}

bool parse_boolean_safely(std::string_view value) {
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

  // A text setting: option, then the variables in order, then the default with its record.
  auto resolve_text = [&](const std::optional<std::string>& option,
                          std::initializer_list<const char*> variables) -> std::optional<std::string> {
    if (option) return option;
    for (const char* name : variables) {
      if (auto value = env.get(name)) return value;
    }
    return std::nullopt;
  };

  if (auto v = resolve_text(args.db_url, {"NEO4J_URL", "NEO4J_URI"})) {
    c.db_url = *v;
  } else {
    log.warning("Warning: No Neo4j connection URL provided. Using default: bolt://localhost:7687");
    c.db_url = kDefaultDbUrl;
  }

  if (auto v = resolve_text(args.username, {"NEO4J_USERNAME"})) {
    c.username = *v;
  } else {
    log.warning("Warning: No Neo4j username provided. Using default: neo4j");
    c.username = kDefaultUsername;
  }

  if (auto v = resolve_text(args.password, {"NEO4J_PASSWORD"})) {
    c.password = *v;
  } else {
    // The value itself is never shown.
    log.warning("Warning: No Neo4j password provided. Using the installation's default password.");
    c.password = default_password ? default_password() : std::string();
  }

  if (auto v = resolve_text(args.database, {"NEO4J_DATABASE"})) {
    c.database = *v;
  } else {
    log.warning("Warning: No Neo4j database provided. Using default: neo4j");
    c.database = kDefaultDatabase;
  }

  if (auto v = resolve_text(args.namespace_, {"NEO4J_NAMESPACE"})) {
    c.namespace_ = *v;
  } else {
    log.info("Info: No namespace provided. No namespace will be used.");
    c.namespace_ = "";
  }

  if (auto v = resolve_text(args.transport, {"NEO4J_TRANSPORT"})) {
    c.transport = *v;
  } else {
    log.warning("Warning: No transport type provided. Using default: stdio");
    c.transport = kDefaultTransport;
  }
  const bool stdio = c.transport == "stdio";

  // host, port and path: a given value is kept under stdio too, with a warning.
  if (args.server_host) {
    c.host = *args.server_host;
    if (stdio) {
      log.warning("Warning: Server host provided, but transport is `stdio`. The `server_host` argument will be set, but ignored.");
    }
  } else if (auto v = env.get("NEO4J_MCP_SERVER_HOST")) {
    c.host = *v;
    if (stdio) {
      log.warning("Warning: Server host provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_HOST` environment variable will be set, but ignored.");
    }
  } else if (!stdio) {
    log.warning("Warning: No server host provided and transport is not `stdio`. Using default server host: 127.0.0.1");
    c.host = kDefaultHost;
  } else {
    log.info("Info: No server host provided and transport is `stdio`. `server_host` will be None.");
  }

  if (args.server_port) {
    c.port = *args.server_port;
    if (stdio) {
      log.warning("Warning: Server port provided, but transport is `stdio`. The `server_port` argument will be set, but ignored.");
    }
  } else if (auto v = env.get("NEO4J_MCP_SERVER_PORT")) {
    c.port = strict_int(*v);
    if (stdio) {
      log.warning("Warning: Server port provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PORT` environment variable will be set, but ignored.");
    }
  } else if (!stdio) {
    log.warning("Warning: No server port provided and transport is not `stdio`. Using default server port: 8000");
    c.port = kDefaultPort;
  } else {
    log.info("Info: No server port provided and transport is `stdio`. `server_port` will be None.");
  }

  if (args.server_path) {
    c.path = *args.server_path;
    if (stdio) {
      log.warning("Warning: Server path provided, but transport is `stdio`. The `server_path` argument will be set, but ignored.");
    }
  } else if (auto v = env.get("NEO4J_MCP_SERVER_PATH")) {
    c.path = *v;
    if (stdio) {
      log.warning("Warning: Server path provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PATH` environment variable will be set, but ignored.");
    }
  } else if (!stdio) {
    log.warning("Warning: No server path provided and transport is not `stdio`. Using default server path: /mcp/");
    c.path = kDefaultPath;
  } else {
    log.info("Info: No server path provided and transport is `stdio`. `server_path` will be None.");
  }

  if (auto v = resolve_text(args.allow_origins, {"NEO4J_MCP_SERVER_ALLOW_ORIGINS"})) {
    c.allow_origins = split_list(*v);
  } else {
    log.info("Info: No allow origins provided. Defaulting to no allowed origins.");
  }

  if (auto v = resolve_text(args.allowed_hosts, {"NEO4J_MCP_SERVER_ALLOWED_HOSTS"})) {
    c.allowed_hosts = split_list(*v);
  } else {
    c.allowed_hosts = {"localhost", "127.0.0.1"};
    const std::string own = !stdio && c.host ? own_host_entry(*c.host) : std::string();
    if (!own.empty() && own != "localhost" && own != "127.0.0.1") {
      c.allowed_hosts.push_back(own);
      log.info("Info: No allowed hosts provided. Defaulting to secure mode - only localhost, 127.0.0.1 and the "
               "server's own host " + own + " allowed.");
    } else {
      log.info("Info: No allowed hosts provided. Defaulting to secure mode - only localhost and 127.0.0.1 allowed.");
    }
  }

  if (args.token_limit) {
    c.token_limit = *args.token_limit;
  } else if (auto v = env.get("NEO4J_RESPONSE_TOKEN_LIMIT")) {
    c.token_limit = strict_int(*v);
    log.info("Info: Cypher read query token limit provided. Using provided value: " +
             std::to_string(*c.token_limit) + " tokens");
  } else {
    log.info("Info: No token limit provided. No token limit will be used.");
  }

  if (args.read_timeout) {
    c.read_timeout = *args.read_timeout;
  } else if (auto v = env.get("NEO4J_READ_TIMEOUT")) {
    if (auto n = text::parse_int(*v)) {
      c.read_timeout = *n;
      log.info("Info: Cypher read query timeout provided. Using provided value: " +
               std::to_string(*n) + " seconds");
    } else {
      log.warning("Warning: Invalid read timeout provided. Using default: 30 seconds");
      c.read_timeout = kDefaultReadTimeout;
    }
  } else {
    log.info("Info: No read timeout provided. Using default: 30 seconds");
    c.read_timeout = kDefaultReadTimeout;
  }

  if (args.read_only) {
    c.read_only = true;
    log.info("Info: Read-only mode set to True via command line argument.");
  } else if (auto v = env.get("NEO4J_READ_ONLY")) {
    c.read_only = parse_boolean_safely(*v);
    log.info(std::string("Info: Read-only mode set to ") + py_bool(c.read_only) +
             " via environment variable.");
  } else {
    log.info("Info: No read-only setting provided. Write queries will be allowed.");
    c.read_only = false;
  }

  if (args.schema_sample_size) {
    c.schema_sample_size = *args.schema_sample_size;
    log.info("Info: Default sample size set to " + std::to_string(c.schema_sample_size) +
             " via command line argument.");
  } else if (auto v = env.get("NEO4J_SCHEMA_SAMPLE_SIZE")) {
    if (auto n = text::parse_int(*v)) {
      c.schema_sample_size = *n;
      log.info("Info: Default sample size set to " + std::to_string(*n) +
               " via environment variable.");
    } else {
      c.schema_sample_size = kDefaultSchemaSampleSize;  // silently, unlike the read timeout
    }
  } else {
    c.schema_sample_size = kDefaultSchemaSampleSize;
  }

  if (args.skills_folder) {
    c.skills_folder = *args.skills_folder;
    log.info("Info: Skills folder set to " + c.skills_folder + " via command line argument.");
  } else if (auto v = env.get("VELMARIS_FOLDER")) {
    c.skills_folder = *v;
    log.info("Info: Skills folder set to " + c.skills_folder + " via environment variable.");
  } else {
    log.info("Info: No skills folder provided. Using default: .claude/skills");
    c.skills_folder = kDefaultSkillsFolder;
  }

  if (args.preload_embeddings) {
    c.preload_embeddings = true;
    log.info("Info: Embedding model will be preloaded at startup for faster semantic search.");
  } else if (auto v = env.get("VELMARIS_PRELOAD_EMBEDDINGS")) {
    c.preload_embeddings = parse_boolean_safely(*v);
    if (c.preload_embeddings) {
      log.info("Info: Embedding model will be preloaded at startup via environment variable.");
    }
  } else {
    c.preload_embeddings = false;
  }

  // The token's value is never logged, only where it came from.
  if (args.server_token_file) {
    c.server_token = checked_token(read_token_file(*args.server_token_file), *args.server_token_file);
    log.info("Info: Server token read from " + *args.server_token_file +
             ": HTTP clients must send it as a bearer token.");
  } else if (auto v = env.get("VELMARIS_SERVER_TOKEN"); v && !v->empty()) {
    c.server_token = checked_token(std::string(text::strip(*v)), "VELMARIS_SERVER_TOKEN");
    log.info("Info: Server token set via environment variable: HTTP clients must send it as a bearer token.");
  }

  return c;
}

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
