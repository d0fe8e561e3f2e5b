/*
 * Tests for resolving the server's settings and for the text and installation helpers that
 * resolution relies on. The fixture points `process_config` at a map of variables instead of the
 * process environment. It also supplies a counting callback for the default password and captures
 * the records of the `mcp_velmaris` logger. Each test builds a `ServerArgs`, resolves it, and
 * checks three things: the entries of `to_json`, the log records (exact, as an ordered
 * subsequence, or as forbidden substrings), and the `StartupError` text thrown for strict values.
 * Table-driven tests call `TearDown` then `SetUp` before each row, so every row starts with an
 * empty capture. The later tests call `parse_boolean_safely`, `text::parse_int`, `text::strip`,
 * `read_default_password` and `installation_directory` directly.
 */
#include "src/config/server_config.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "src/config/installation.h"
#include "lib/text/python_text.h"
#include "src/config/testing.h"

namespace velmaris::config {
namespace {

using testing::LogCapture;
using testing::LogLine;
using vlog::Level;
using Vars = std::map<std::string, std::string, std::less<>>;

// The fixture's password callback returns this value; tests require it to appear only in
// `to_json(true)` and never inside any captured log record.
constexpr const char* kTestDefaultPassword = "installation-secret";

// Short builders for expected records at warning and info level, so the long expectation tables
// stay readable.
LogLine W(std::string m) { return {Level::warning, std::move(m)}; }
LogLine I(std::string m) { return {Level::info, std::move(m)}; }

// The captured record list is fresh after each `SetUp`, and `run` resolves against a
// `MapEnvironment`, so nothing the host process has set can leak into a result.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_logger();  // fixes the logger's own threshold before the capture saves it
    capture_ = std::make_unique<LogCapture>("mcp_velmaris", std::nullopt);
  }
  // Destroying the capture ends it; the table tests rely on calling this and then `SetUp` to empty
  // the record list between rows.
  void TearDown() override { capture_.reset(); }

  // The callback is handed to `process_config` and increments the counter each time it is used,
  // which lets tests prove the default password is fetched only when neither option nor variable
  // gives one.
  ServerConfig run(const ServerArgs& args, Vars vars = {}) {
    const MapEnvironment env(std::move(vars));
    return process_config(args, env, [this] {
      ++default_password_calls_;
      return std::string(kTestDefaultPassword);
    });
  }
  const std::vector<LogLine>& lines() const { return capture_->lines(); }

  // Never reset between table rows; only the single-resolution tests read it, where it is expected
  // to be 1 or 0.
  int default_password_calls_ = 0;

 private:
  std::unique_ptr<LogCapture> capture_;
};

// Whether `want` occurs in `got` in the same order, other records allowed between.
bool in_order(const std::vector<LogLine>& got, const std::vector<LogLine>& want) {
  // Each search starts just past the previous match, so two equal wanted records need two separate
  // occurrences; for want [A, B] and got [B, A], A is found at index 1, B is then sought from
  // index 2, and the result is false.
  auto it = got.begin();
  for (const LogLine& w : want) {
    it = std::find(it, got.end(), w);
    if (it == got.end()) return false;
    ++it;
  }
  return true;
}

// Resolves an empty `ServerArgs` with no variables, so every setting takes its default branch and
// logs its message.
TEST_F(ServerConfigTest, NothingGivenGivesEveryDefaultWithItsRecordsInOrder) {
  const ServerConfig c = run(ServerArgs{});

  // Both sides are dumped to strings, so the key order must match as well as the values; `true`
  // keeps the real password instead of the mask.
  EXPECT_EQ(c.to_json(/*include_password=*/true).dump(),
            json::Value::parse(R"({
              "db_url": "bolt://localhost:7687", "username": "neo4j",
              "password": "installation-secret", "database": "neo4j", "namespace": "",
              "transport": "stdio", "host": null, "port": null, "path": null,
              "allow_origins": [], "allowed_hosts": ["localhost", "127.0.0.1"],
              "token_limit": null, "read_timeout": 30, "read_only": false,
              "schema_sample_size": 1000, "skills_folder": ".claude/skills",
              "preload_embeddings": false})")
                .dump());
  // Exactly one call: nothing supplied a password, and the callback is not consulted a second
  // time.
  EXPECT_EQ(default_password_calls_, 1);

  // The records follow the order in which settings are resolved: connection, credentials,
  // database, namespace, transport, host, port, path, origins, hosts, token limit, timeout,
  // read-only, skills folder. Sample size and preload log nothing when left at their defaults.
  const std::vector<LogLine> expected = {
      W("Warning: No Neo4j connection URL provided. Using default: bolt://localhost:7687"),
      W("Warning: No Neo4j username provided. Using default: neo4j"),
      W("Warning: No Neo4j password provided. Using the installation's default password."),
      W("Warning: No Neo4j database provided. Using default: neo4j"),
      I("Info: No namespace provided. No namespace will be used."),
      W("Warning: No transport type provided. Using default: stdio"),
      I("Info: No server host provided and transport is `stdio`. `server_host` will be None."),
      I("Info: No server port provided and transport is `stdio`. `server_port` will be None."),
      I("Info: No server path provided and transport is `stdio`. `server_path` will be None."),
      I("Info: No allow origins provided. Defaulting to no allowed origins."),
      I("Info: No allowed hosts provided. Defaulting to secure mode - only localhost and 127.0.0.1 allowed."),
      I("Info: No token limit provided. No token limit will be used."),
      I("Info: No read timeout provided. Using default: 30 seconds"),
      I("Info: No read-only setting provided. Write queries will be allowed."),
      I("Info: No skills folder provided. Using default: .claude/skills"),
  };
  // Exact equality, so any additional record at any captured level fails the test.
  EXPECT_EQ(lines(), expected);
  // Scans each message for the default password as a substring, so it cannot be logged even
  // embedded in a longer sentence.
  for (const LogLine& line : lines()) {
    EXPECT_EQ(line.message.find(kTestDefaultPassword), std::string::npos) << line;
  }
}

// The root logger lets only warnings through, while the server logger is opened to info but not
// debug. The assert stops the test if the root threshold differs, since the other checks assume
// it.
TEST_F(ServerConfigTest, ServerLoggerPassesInfoWhileTheRootPassesWarning) {
  ASSERT_EQ(vlog::root_level(), Level::warning);
  EXPECT_EQ(server_logger().name(), "mcp_velmaris");
  EXPECT_TRUE(server_logger().enabled(Level::info));
  EXPECT_FALSE(server_logger().enabled(Level::debug));
}

// `to_json()` without an argument replaces the password with "***", and the 17 keys come out in a
// fixed order whether or not the password is masked.
TEST_F(ServerConfigTest, ToJsonMasksThePasswordUnlessAsked) {
  ServerArgs args;
  args.password = "s3cret";
  const ServerConfig c = run(args);
  const json::Value masked = c.to_json();
  EXPECT_EQ(masked["password"], "***");
  EXPECT_EQ(c.to_json(true)["password"], "s3cret");
  std::vector<std::string> keys;
  for (const auto& item : masked.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "db_url", "username", "password", "database", "namespace", "transport",
                      "host", "port", "path", "allow_origins", "allowed_hosts", "token_limit",
                      "read_timeout", "read_only", "schema_sample_size", "skills_folder",
                      "preload_embeddings"}));
  // A password option was given, so the default-password callback must not run at all.
  EXPECT_EQ(default_password_calls_, 0);
}

// One resolution: the given options and variables, the entries expected in to_json(true),
// records that must appear in this order, and records that must not appear at all.
struct Case {
  const char* name;
  // Mutates a default-constructed `ServerArgs`; the `none` lambda leaves every option unset.
  std::function<void(ServerArgs&)> options;
  Vars env;
  const char* want;  // JSON object: a subset of to_json(true)
  // Must appear as an ordered subsequence of the captured records (see `in_order`); other records
  // may come between them.
  std::vector<LogLine> records;
  std::vector<std::string> absent;  // no record contains this text
};

// Each case resolves once and checks only what it names. Together the cases cover
// option-over-variable precedence, NEO4J_URL over NEO4J_URI, empty strings counting as given,
// Python-style integer and boolean parsing, and the record emitted for each source.
TEST_F(ServerConfigTest, SourcesPrecedenceAndRecords) {
  const auto none = [](ServerArgs&) {};
  // Empty values mostly count as given, for example an empty NEO4J_URL wins over a set NEO4J_URI.
  // An empty allowed-hosts option yields an empty list instead of the localhost default. A
  // non-integer read timeout falls back to 30 with a warning, while a non-integer sample size
  // falls back to 1000 with no record.
  const Case cases[] = {
      {"http transport takes host, port and path defaults",
       [](ServerArgs& a) { a.transport = "http"; }, {},
       R"({"transport": "http", "host": "127.0.0.1", "port": 8000, "path": "/mcp/"})",
       {W("Warning: No server host provided and transport is not `stdio`. Using default server host: 127.0.0.1"),
        W("Warning: No server port provided and transport is not `stdio`. Using default server port: 8000"),
        W("Warning: No server path provided and transport is not `stdio`. Using default server path: /mcp/")},
       {"No transport type"}},
      {"transport compared exactly: STDIO is not stdio",
       none, {{"NEO4J_TRANSPORT", "STDIO"}},
       R"({"transport": "STDIO", "host": "127.0.0.1", "port": 8000, "path": "/mcp/"})",
       {W("Warning: No server host provided and transport is not `stdio`. Using default server host: 127.0.0.1")},
       {}},
      {"port option under stdio is kept with a warning",
       [](ServerArgs& a) { a.transport = "stdio"; a.server_port = 8080; }, {},
       R"({"host": null, "port": 8080, "path": null})",
       {I("Info: No server host provided and transport is `stdio`. `server_host` will be None."),
        W("Warning: Server port provided, but transport is `stdio`. The `server_port` argument will be set, but ignored."),
        I("Info: No server path provided and transport is `stdio`. `server_path` will be None.")},
       {}},
      {"host, port and path from the environment under stdio",
       none,
       {{"NEO4J_MCP_SERVER_HOST", "0.0.0.0"}, {"NEO4J_MCP_SERVER_PORT", " 9000 "},
        {"NEO4J_MCP_SERVER_PATH", "/x/"}},
       R"({"host": "0.0.0.0", "port": 9000, "path": "/x/"})",
       {W("Warning: Server host provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_HOST` environment variable will be set, but ignored."),
        W("Warning: Server port provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PORT` environment variable will be set, but ignored."),
        W("Warning: Server path provided, but transport is `stdio`. The `NEO4J_MCP_SERVER_PATH` environment variable will be set, but ignored.")},
       {}},
      {"host option under sse logs nothing for the host",
       [](ServerArgs& a) { a.transport = "sse"; a.server_host = "::"; a.server_path = ""; }, {},
       R"({"host": "::", "port": 8000, "path": ""})",
       {W("Warning: No server port provided and transport is not `stdio`. Using default server port: 8000")},
       {"Server host", "server host", "Server path", "server path"}},
      {"option beats environment",
       [](ServerArgs& a) { a.db_url = "bolt://opt:1"; a.server_host = "h"; }, {{"NEO4J_URL", "bolt://env:2"}, {"NEO4J_MCP_SERVER_HOST", "e"}},
       R"({"db_url": "bolt://opt:1", "host": "h"})",
       {W("Warning: Server host provided, but transport is `stdio`. The `server_host` argument will be set, but ignored.")},
       {"NEO4J_MCP_SERVER_HOST", "connection URL"}},
      {"NEO4J_URL before NEO4J_URI",
       none, {{"NEO4J_URL", "bolt://url:1"}, {"NEO4J_URI", "bolt://uri:2"}},
       R"({"db_url": "bolt://url:1"})", {}, {"connection URL"}},
      {"NEO4J_URI when NEO4J_URL is unset",
       none, {{"NEO4J_URI", "bolt://uri:2"}}, R"({"db_url": "bolt://uri:2"})", {}, {"connection URL"}},
      {"empty NEO4J_URL counts as set",
       none, {{"NEO4J_URL", ""}, {"NEO4J_URI", "bolt://uri:2"}}, R"({"db_url": ""})", {}, {"connection URL"}},
      {"empty options count as given",
       [](ServerArgs& a) { a.username = ""; a.database = ""; a.namespace_ = ""; a.password = ""; },
       {{"NEO4J_USERNAME", "env-user"}},
       R"({"username": "", "database": "", "namespace": "", "password": ""})", {},
       {"username provided", "database provided", "namespace provided", "password provided"}},
      {"empty variables count as set",
       none, {{"NEO4J_USERNAME", ""}, {"NEO4J_PASSWORD", ""}, {"NEO4J_DATABASE", ""}, {"VELMARIS_FOLDER", ""}},
       R"({"username": "", "password": "", "database": "", "skills_folder": ""})",
       {I("Info: Skills folder set to  via environment variable.")},
       {"username provided", "password provided", "database provided"}},
      {"allowed hosts option trimmed, empties dropped",
       [](ServerArgs& a) { a.allowed_hosts = " a , ,b "; }, {{"NEO4J_MCP_SERVER_ALLOWED_HOSTS", "env"}},
       R"({"allowed_hosts": ["a", "b"]})", {}, {"allowed hosts"}},
      {"empty allowed hosts option gives no hosts, not the default",
       [](ServerArgs& a) { a.allowed_hosts = ""; }, {}, R"({"allowed_hosts": []})", {}, {"allowed hosts"}},
      {"all-comma origins from the environment give no origins",
       none, {{"NEO4J_MCP_SERVER_ALLOW_ORIGINS", " , ,, "}}, R"({"allow_origins": []})", {}, {"allow origins"}},
      {"origins from the environment",
       none, {{"NEO4J_MCP_SERVER_ALLOW_ORIGINS", "https://a.example,\thttp://b:3000\u3000"}},
       R"({"allow_origins": ["https://a.example", "http://b:3000"]})", {}, {}},
      {"read timeout not an integer falls back with a warning",
       none, {{"NEO4J_READ_TIMEOUT", "abc"}}, R"({"read_timeout": 30})",
       {W("Warning: Invalid read timeout provided. Using default: 30 seconds")}, {"No read timeout"}},
      {"read timeout trimmed",
       none, {{"NEO4J_READ_TIMEOUT", " 45 "}}, R"({"read_timeout": 45})",
       {I("Info: Cypher read query timeout provided. Using provided value: 45 seconds")}, {}},
      {"read timeout with underscores and sign",
       none, {{"NEO4J_READ_TIMEOUT", "+1_000"}}, R"({"read_timeout": 1000})",
       {I("Info: Cypher read query timeout provided. Using provided value: 1000 seconds")}, {}},
      {"read timeout with a double underscore falls back",
       none, {{"NEO4J_READ_TIMEOUT", "1__0"}}, R"({"read_timeout": 30})",
       {W("Warning: Invalid read timeout provided. Using default: 30 seconds")}, {}},
      {"read timeout empty falls back",
       none, {{"NEO4J_READ_TIMEOUT", ""}}, R"({"read_timeout": 30})",
       {W("Warning: Invalid read timeout provided. Using default: 30 seconds")}, {}},
      {"read timeout option 0 is used and logs nothing",
       [](ServerArgs& a) { a.read_timeout = 0; }, {{"NEO4J_READ_TIMEOUT", "99"}}, R"({"read_timeout": 0})",
       {}, {"read timeout", "read query timeout"}},
      {"token limit from the environment",
       none, {{"NEO4J_RESPONSE_TOKEN_LIMIT", " -5 "}}, R"({"token_limit": -5})",
       {I("Info: Cypher read query token limit provided. Using provided value: -5 tokens")}, {"No token limit"}},
      {"token limit option logs nothing",
       [](ServerArgs& a) { a.token_limit = 100; }, {}, R"({"token_limit": 100})", {}, {"token limit"}},
      {"read only from the environment, trimmed and any case",
       none, {{"NEO4J_READ_ONLY", " TRUE "}}, R"({"read_only": true})",
       {I("Info: Read-only mode set to True via environment variable.")}, {}},
      {"read only false from the environment is announced",
       none, {{"NEO4J_READ_ONLY", "False"}}, R"({"read_only": false})",
       {I("Info: Read-only mode set to False via environment variable.")}, {"No read-only"}},
      {"read only option wins over the environment",
       [](ServerArgs& a) { a.read_only = true; }, {{"NEO4J_READ_ONLY", "false"}}, R"({"read_only": true})",
       {I("Info: Read-only mode set to True via command line argument.")}, {"via environment variable"}},
      {"sample size option",
       [](ServerArgs& a) { a.schema_sample_size = 7; }, {{"NEO4J_SCHEMA_SAMPLE_SIZE", "50"}},
       R"({"schema_sample_size": 7})", {I("Info: Default sample size set to 7 via command line argument.")}, {}},
      {"sample size from the environment",
       none, {{"NEO4J_SCHEMA_SAMPLE_SIZE", "\t50\n"}}, R"({"schema_sample_size": 50})",
       {I("Info: Default sample size set to 50 via environment variable.")}, {}},
      {"sample size not an integer falls back silently",
       none, {{"NEO4J_SCHEMA_SAMPLE_SIZE", "many"}}, R"({"schema_sample_size": 1000})", {}, {"sample size"}},
      {"skills folder option",
       [](ServerArgs& a) { a.skills_folder = "/srv/skills"; }, {{"VELMARIS_FOLDER", "env"}},
       R"({"skills_folder": "/srv/skills"})",
       {I("Info: Skills folder set to /srv/skills via command line argument.")}, {"via environment"}},
      {"skills folder from the environment",
       none, {{"VELMARIS_FOLDER", "my skills"}}, R"({"skills_folder": "my skills"})",
       {I("Info: Skills folder set to my skills via environment variable.")}, {}},
      {"preload option",
       [](ServerArgs& a) { a.preload_embeddings = true; }, {{"VELMARIS_PRELOAD_EMBEDDINGS", "false"}},
       R"({"preload_embeddings": true})",
       {I("Info: Embedding model will be preloaded at startup for faster semantic search.")}, {"via environment"}},
      {"preload true from the environment",
       none, {{"VELMARIS_PRELOAD_EMBEDDINGS", "True"}}, R"({"preload_embeddings": true})",
       {I("Info: Embedding model will be preloaded at startup via environment variable.")}, {}},
      {"preload false from the environment logs nothing",
       none, {{"VELMARIS_PRELOAD_EMBEDDINGS", "false"}}, R"({"preload_embeddings": false})", {}, {"preload"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `TEST_F` runs `SetUp` only once per test, so this pair restarts the capture and keeps one
    // case's records out of the next.
    TearDown();
    SetUp();
    ServerArgs args;
    c.options(args);
    // The password is included so that cases about empty passwords can compare it.
    const json::Value got = run(args, c.env).to_json(/*include_password=*/true);
    const json::Value want = json::Value::parse(c.want);
    // Only keys named in `want` are compared; every other entry of the result is left
    // unconstrained.
    for (const auto& item : want.items()) {
      EXPECT_EQ(got[item.key()], item.value()) << item.key();
    }
    // On failure, prints the whole captured list, since a mere false does not show which record
    // was missing or out of order.
    EXPECT_TRUE(in_order(lines(), c.records)) << ::testing::PrintToString(lines());
    // Substring match against every record, so for instance "connection URL" excludes any record
    // that mentions the connection URL.
    for (const std::string& text : c.absent) {
      for (const LogLine& line : lines()) {
        EXPECT_EQ(line.message.find(text), std::string::npos) << line;
      }
    }
  }
}

// Malformed ports, token limits and booleans throw `StartupError` with Python-style messages.
// `last_record` pins where resolution stopped: with port "abc", the host record is the last one,
// so the port step logged nothing before throwing.
TEST_F(ServerConfigTest, BadStrictValuesStopTheStart) {
  struct Row {
    const char* name;
    Vars env;
    const char* error;
    const char* last_record;  // the resolution stopped right after this record
  } rows[] = {
      {"port not an integer", {{"NEO4J_MCP_SERVER_PORT", "abc"}},
       "invalid literal for int() with base 10: 'abc'",
       "Info: No server host provided and transport is `stdio`. `server_host` will be None."},
      {"port empty", {{"NEO4J_MCP_SERVER_PORT", ""}}, "invalid literal for int() with base 10: ''",
       "Info: No server host provided and transport is `stdio`. `server_host` will be None."},
      {"port with a quote is quoted as Python does", {{"NEO4J_MCP_SERVER_PORT", "it's"}},
       "invalid literal for int() with base 10: \"it's\"",
       "Info: No server host provided and transport is `stdio`. `server_host` will be None."},
      {"token limit not an integer", {{"NEO4J_RESPONSE_TOKEN_LIMIT", "1.5"}},
       "invalid literal for int() with base 10: '1.5'",
       "Info: No allowed hosts provided. Defaulting to secure mode - only localhost and 127.0.0.1 allowed."},
      {"read only yes", {{"NEO4J_READ_ONLY", "yes"}},
       "Invalid boolean value: 'yes'. Must be 'true' or 'false'",
       "Info: No read timeout provided. Using default: 30 seconds"},
      {"read only names the value untrimmed", {{"NEO4J_READ_ONLY", " Yes "}},
       "Invalid boolean value: ' Yes '. Must be 'true' or 'false'",
       "Info: No read timeout provided. Using default: 30 seconds"},
      {"read only empty", {{"NEO4J_READ_ONLY", ""}},
       "Invalid boolean value: ''. Must be 'true' or 'false'",
       "Info: No read timeout provided. Using default: 30 seconds"},
      {"preload 1", {{"VELMARIS_PRELOAD_EMBEDDINGS", "1"}},
       "Invalid boolean value: '1'. Must be 'true' or 'false'",
       "Info: No skills folder provided. Using default: .claude/skills"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // If `run` returns normally the row fails; otherwise the message must match exactly, including
    // Python's choice of double quotes around a value that contains a single quote.
    try {
      run(ServerArgs{}, row.env);
      ADD_FAILURE() << "no StartupError";
    } catch (const StartupError& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
    // Asserted first because calling `back()` on an empty vector is undefined behaviour.
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back().message, row.last_record);
  }
}

// With no allowed-hosts list, a non-stdio server adds its own host to localhost and 127.0.0.1.
// IPv6 addresses are bracketed as in a Host header and names are lowercased. Wildcards, localhost,
// the default host and stdio add nothing, and a given list replaces the default entirely.
TEST_F(ServerConfigTest, DefaultAllowedHostsTrustTheServersOwnHost) {
  struct Row {
    const char* name;
    const char* transport;
    std::optional<std::string> host;
    std::optional<std::string> allowed;
    std::vector<std::string> expected;
  } rows[] = {
      {"IPv6 loopback, bracketed as in Host", "http", "::1", std::nullopt, {"localhost", "127.0.0.1", "[::1]"}},
      {"bracketed already", "sse", "[::1]", std::nullopt, {"localhost", "127.0.0.1", "[::1]"}},
      {"a LAN address", "http", "192.168.1.5", std::nullopt, {"localhost", "127.0.0.1", "192.168.1.5"}},
      {"a name", "http", "MyHost.local", std::nullopt, {"localhost", "127.0.0.1", "myhost.local"}},
      {"the default host adds nothing", "http", std::nullopt, std::nullopt, {"localhost", "127.0.0.1"}},
      {"localhost adds nothing", "http", "localhost", std::nullopt, {"localhost", "127.0.0.1"}},
      {"the IPv4 wildcard adds nothing", "http", "0.0.0.0", std::nullopt, {"localhost", "127.0.0.1"}},
      {"the IPv6 wildcard adds nothing", "http", "::", std::nullopt, {"localhost", "127.0.0.1"}},
      {"stdio adds nothing", "stdio", "::1", std::nullopt, {"localhost", "127.0.0.1"}},
      {"a given list is kept as given", "http", "::1", "a.test", {"a.test"}},
  };
  // No capture reset here, because these rows check only the resolved list and not the records.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerArgs args;
    args.transport = row.transport;
    args.server_host = row.host;
    args.allowed_hosts = row.allowed;
    EXPECT_EQ(run(args).allowed_hosts, row.expected);
  }
}

TEST_F(ServerConfigTest, ServerTokenFromAFileOnlyItsOwnerReadsElseTheEnvironment) {
  const testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // Permissions are set after writing, because opening a file that is already owner-read-only for
  // writing would fail and leave it empty.
  auto file = [&](const char* name, const std::string& text, std::filesystem::perms perms) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, perms);
    return path.string();
  };
  using P = std::filesystem::perms;
  const std::string good = file("good", "tok-from-file\n", P::owner_read | P::owner_write);
  // Mode 0644: the group and others can read it, and the expected error includes the exact `chmod
  // 600` command for this path.
  const std::string shared = file("shared", "tok", P::owner_read | P::owner_write | P::group_read | P::others_read);
  // Mode 0420: no read access for the group, but a group write bit alone is enough to be refused.
  const std::string group_writable = file("gw", "tok", P::owner_read | P::group_write);
  // Holds only whitespace and a line end, so it counts as empty once trimmed.
  const std::string empty = file("empty", " \n", P::owner_read);
  const std::string spaced = file("spaced", "two words", P::owner_read);
  // 5000 bytes, above the 4096-byte limit named in the expected error.
  const std::string large = file("large", std::string(5000, 'a'), P::owner_read);

  struct Row {
    const char* name;
    std::optional<std::string> token_file;
    Vars env;
    std::string token;    // expected, when no error
    std::string error;    // a part of the StartupError's text
  } rows[] = {
      {"none", std::nullopt, {}, "", ""},
      {"the environment", std::nullopt, {{"VELMARIS_SERVER_TOKEN", " tok-env "}}, "tok-env", ""},
      {"an empty variable counts as unset", std::nullopt, {{"VELMARIS_SERVER_TOKEN", ""}}, "", ""},
      {"the file, its line end dropped", good, {}, "tok-from-file", ""},
      {"the file before the environment", good, {{"VELMARIS_SERVER_TOKEN", "tok-env"}}, "tok-from-file", ""},
      {"readable by others", shared, {}, "", "(mode 0644); it must be readable by its owner only: chmod 600 " + shared},
      {"writable by the group", group_writable, {}, "", "(mode 0420)"},
      {"missing", (dir / "missing").string(), {}, "", "cannot be read: No such file or directory"},
      {"a folder", dir.string(), {}, "", "is not a regular file"},
      {"empty", empty, {}, "", "is empty"},
      {"with a space", spaced, {}, "", "other than visible ASCII"},
      {"too large", large, {}, "", "is larger than 4096 bytes"},
      {"a variable with a line break", std::nullopt, {{"VELMARIS_SERVER_TOKEN", "a\nb"}}, "", "other than visible ASCII"},
  };
  // Row by row: the file wins over VELMARIS_SERVER_TOKEN. Unlike the other variables, an empty
  // token variable counts as unset, and the value is trimmed before its characters are checked.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ServerArgs args;
    args.server_token_file = row.token_file;
    try {
      const ServerConfig c = run(args, row.env);
      EXPECT_TRUE(row.error.empty()) << "no StartupError";
      EXPECT_EQ(c.server_token, row.token);
      // `find("")` returns 0, never npos, so rows that expect no token search for another needle;
      // otherwise the token must be absent from the masked map form.
      EXPECT_EQ(c.to_json().dump().find(row.token.empty() ? "\x01" : row.token), std::string::npos)
          << "the token is in the map form";
    } catch (const StartupError& e) {
      // Error text is matched as a substring, and an error is only acceptable when the row expects
      // one.
      EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
      EXPECT_FALSE(row.error.empty()) << e.what();
    }
    // Runs after both success and failure rows, so neither token value may be logged even while an
    // error is being reported.
    for (const LogLine& line : lines()) {
      for (const char* secret : {"tok-from-file", "tok-env"}) {
        EXPECT_EQ(line.message.find(secret), std::string::npos) << "logged: " << line.message;
      }
    }
  }
}

// Only "true" and "false" are accepted, in any case and after trimming Unicode whitespace.
// Everything else throws, including "yes", "1", the empty string and inner spaces.
TEST(ParseBooleanSafely, AcceptsTrueAndFalseOnly) {
  struct Row {
    const char* value;
    std::optional<bool> expected;  // nullopt: StartupError
  } rows[] = {
      {"true", true}, {"false", false}, {" TRUE ", true}, {"\tFalse\n", false},
      {"\u00a0true\u3000", true}, {"yes", std::nullopt}, {"1", std::nullopt},
      {"", std::nullopt}, {"tru e", std::nullopt}, {"true!", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.value)));
    if (row.expected) {
      EXPECT_EQ(parse_boolean_safely(row.value), *row.expected);
    } else {
      EXPECT_THROW(parse_boolean_safely(row.value), StartupError);
    }
  }
}

// Follows Python's `int()`: Unicode whitespace is trimmed, one sign is allowed, and single
// underscores may appear only between digits. The result must fit in int64 and there is no base
// prefix, so "0x10" and INT64_MAX + 1 both give nullopt.
TEST(PythonText, IntegersFollowPythonInt) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> expected;
  } rows[] = {
      {"42", 42},
      {" 45 ", 45},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"1_000", 1000},
      {"0_0", 0},
      {"\t12\n", 12},
      {"\u30005\u2028", 5},  // non-ASCII whitespace is trimmed by int()
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"1 2", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+_1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\x1c" "5", std::nullopt},  // str.strip() would trim it; int() refuses it
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::parse_int(row.text), row.expected) << ::testing::PrintToString(std::string(row.text));
  }
}

// Trims the characters Python's `str.strip()` treats as whitespace, including the 0x1c–0x1f
// separators and Unicode spaces. Zero-width space, the byte-order mark and a truncated UTF-8
// sequence are left untouched.
TEST(PythonText, StripTrimsPythonWhitespace) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\x1c\x1d\x1e\x1f" "a" "\x1f", "a"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a\u3000\u00a0", "a"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not whitespace
      {"\ufeffa", "\ufeffa"},              // nor is the byte-order mark
      {"\xc2", "\xc2"},                    // a broken sequence is left alone
      {"   ", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::strip(row.text), row.expected) << ::testing::PrintToString(std::string(row.text));
  }
}

// Returns the first line of the deployment file with LF or CR LF removed and its spaces kept. An
// empty file gives an empty string, while a missing file, a directory of that name or an empty
// installation path gives nullopt.
TEST(Installation, DefaultPasswordIsTheFirstLineOfTheDeploymentFile) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> expected;
  } rows[] = {
      {"one line", "pw\n", "pw"},
      {"no line end", "pw", "pw"},
      {"CR LF and a second line", "first pw\r\nsecond\n", "first pw"},
      {"spaces kept", " pw \n", " pw "},
      {"empty file", "", ""},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // A fresh directory per row, so a file written for one row cannot be read by the next.
    testing::TempDir dir;
    if (row.file) dir.write(kDefaultPasswordFile, *row.file);
    EXPECT_EQ(read_default_password(dir.path()), row.expected) << row.name;
  }
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / kDefaultPasswordFile);
  EXPECT_EQ(read_default_password(dir.path()), std::nullopt) << "a directory of that name";
  EXPECT_EQ(read_default_password(""), std::nullopt) << "no installation directory";
}

// The directory must be absolute, already canonical, and contain an entry that resolves to the
// running executable through the Linux `/proc/self/exe` link.
TEST(Installation, DirectoryHoldsTheRunningExecutable) {
  const std::filesystem::path dir = installation_directory();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(std::filesystem::canonical(dir), dir);
  bool found = false;  // some entry of the directory is this very executable
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The `error_code` overload keeps `equivalent` from throwing on entries it cannot compare, and
    // once `found` is true the `||` skips any further comparisons.
    std::error_code ec;
    found = found || std::filesystem::equivalent(entry.path(), "/proc/self/exe", ec);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmaris::config
