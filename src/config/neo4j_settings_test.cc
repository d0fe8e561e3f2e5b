/*
 * Tests for .env reading and for choosing the Neo4j settings, mostly as tables of rows, each run
 * in fresh temporary directories. The load tests write a file, read it through load_dotenv_file
 * and compare both the map and the debug records captured from "velmaris.core". The resolve tests
 * build a MapEnvironment and up to two .env files and check all four settings. The one test that
 * changes the working directory puts it back before its checks.
 */
#include "src/config/neo4j_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/config/testing.h"

namespace velmaris::config {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::TempDir;
using Map = std::map<std::string, std::string>;
using Vars = std::map<std::string, std::string, std::less<>>;

// The form in which the expected read-error records show a path: its text between single quotes,
// with nothing escaped.
std::string repr_path(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Each row's text is written byte for byte. For example, in "single inside double" the value
// '"graph"' has no leading double quote, so the double-quote pass removes nothing and the
// single-quote pass leaves "graph" with its double quotes. In "D", the value "'" loses both double
// quotes first, then the lone single quote, which leaves "".
TEST(LoadDotenvFile, ParsesLinesAsWritten) {
  // One case: a label for failure messages, the exact file text, and the map expected after later
  // keys replace earlier ones.
  struct Row {
    const char* name;
    std::string text;
    Map expected;
  } rows[] = {
      {"plain pairs", "NEO4J_URI=bolt://h:7687\nNEO4J_PASSWORD=pw\n",
       {{"NEO4J_URI", "bolt://h:7687"}, {"NEO4J_PASSWORD", "pw"}}},
      {"double quotes stripped", "NEO4J_DATABASE=\"graph\"", {{"NEO4J_DATABASE", "graph"}}},
      {"single inside double: double quotes kept", "NEO4J_DATABASE='\"graph\"'",
       {{"NEO4J_DATABASE", "\"graph\""}}},
      {"double inside single: both stripped", "NEO4J_DATABASE=\"'graph'\"", {{"NEO4J_DATABASE", "graph"}}},
      {"unpaired and repeated quotes", "A=\"x\nB=''y'\nC=\"\"\"z\"\nD=\"'\"", 
       {{"A", "x"}, {"B", "y"}, {"C", "z"}, {"D", ""}}},
      {"quotes only at the ends", "A=it's \"fine\" ok", {{"A", "it's \"fine\" ok"}}},
      {"inline comment stays in the value", "NEO4J_DATABASE = graph   # main",
       {{"NEO4J_DATABASE", "graph   # main"}}},
      {"comments, blanks and lines without = skipped",
       "# NEO4J_URI=bolt://no\n\n   \n   # indented=comment\nJUST_A_WORD\nA=1\n", {{"A", "1"}}},
      {"export is part of the key", "export NEO4J_URI=bolt://x", {{"export NEO4J_URI", "bolt://x"}}},
      {"split at the first =", "A=b=c==", {{"A", "b=c=="}}},
      {"key and value trimmed", "  KEY \t=  v a l  \t", {{"KEY", "v a l"}}},
      {"trimmed before the quotes go", "A= \" x \" ", {{"A", " x "}}},
      {"empty value and empty key", "A=\n=orphan", {{"A", ""}, {"", "orphan"}}},
      {"later key replaces earlier", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"LF, CR LF and CR all end lines", "A=1\r\nB=2\rC=3\nD=4\r\r\nE=5",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}},
      {"no escapes", "A=x\\ny\\t", {{"A", "x\\ny\\t"}}},
      {"no multi-line values", "A=\"first\nsecond\"\n", {{"A", "first"}}},
      {"no expansion", "A=1\nB=${A}$A", {{"A", "1"}, {"B", "${A}$A"}}},
      {"non-ASCII whitespace trimmed", "A=\u00a0v\u3000\u2028", {{"A", "v"}}},
      {"byte-order mark belongs to the first key", "\xef\xbb\xbf" "A=1\nB=2",
       {{"\ufeffA", "1"}, {"B", "2"}}},
      {"UTF-8 values kept", "NEO4J_PASSWORD=pässwörd✓", {{"NEO4J_PASSWORD", "pässwörd✓"}}},
      {"empty file", "", {}},
  };
  // A fresh directory and capture per row keep one row's file or record out of the next; a
  // readable, valid file must leave no record at all.
  for (const Row& row : rows) {
    TempDir dir;
    LogCapture log("velmaris.core");
    // dir.write returns the path of the file it wrote, which is what gets read.
    EXPECT_EQ(load_dotenv_file(dir.write(".env", row.text)), row.expected) << row.name;
    EXPECT_TRUE(log.lines().empty()) << row.name;
  }
}

// Each row holds invalid UTF-8. Only lines that end wholly before the bad byte count. In the first
// row the bytes run "A=1\n" at 0–3, "B=2\r\n" at 4–8, "C=3\n" at 9–12 and "# four\n" at 13–19, so
// the 0xff after "E=" sits at 22. "# four" is a comment, so A, B and C remain.
TEST(LoadDotenvFile, ReadErrorsKeepEarlierKeysAndLogAtDebug) {
  struct Row {
    const char* name;
    std::string text;
    Map expected;
    std::string error;
  } rows[] = {
      {"invalid byte on the fifth line keeps lines one to four",
       "A=1\nB=2\r\nC=3\n# four\nE=\xff\nF=6\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}},
       "'utf-8' codec can't decode byte 0xff in position 22: invalid start byte"},
      {"the line with the bad byte is dropped even before it", "A=1\nB=ok\x80\n",
       {{"A", "1"}}, "'utf-8' codec can't decode byte 0x80 in position 8: invalid start byte"},
      {"broken sequence cut by a line end", "A=1\nB=\xe2\x82\nC=3",
       {{"A", "1"}}, "'utf-8' codec can't decode bytes in position 6-7: invalid continuation byte"},
      {"overlong form refused", "A=\xc0\xaf", {},
       "'utf-8' codec can't decode byte 0xc0 in position 2: invalid start byte"},
      {"encoded surrogate refused", "A=1\nB=\xed\xa0\x80", {{"A", "1"}},
       "'utf-8' codec can't decode byte 0xed in position 6: invalid continuation byte"},
      {"truncated at the end of the file", "A=1\nB=\xf0\x9f\x98", {{"A", "1"}},
       "'utf-8' codec can't decode bytes in position 6-8: unexpected end of data"},
  };
  // SCOPED_TRACE adds the row label to every failure inside this iteration.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LogCapture log("velmaris.core");
    EXPECT_EQ(load_dotenv_file(dir.write(".env", row.text)), row.expected);
    // Exactly one record, at debug, whose text ends with the decoder's message for the first bad
    // sequence.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {vlog::Level::debug, "Failed to read .env file: " + row.error}}));
  }
}

// A missing file, a link to nothing and a path under a directory that does not exist are all
// "nothing there": no pairs and no record, unlike a read error.
TEST(LoadDotenvFile, NothingThereIsQuietlyEmpty) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  LogCapture log("velmaris.core");
  EXPECT_TRUE(load_dotenv_file(dir.path() / ".env").empty());
  EXPECT_TRUE(load_dotenv_file(dir.path() / "dangling").empty());
  EXPECT_TRUE(load_dotenv_file(dir.path() / "not-a-dir" / ".env").empty());
  EXPECT_TRUE(log.lines().empty());
}

// A directory at the name exists, so it is read rather than skipped. The open succeeds, but fstat
// finds no regular file and the record carries EISDIR (errno 21).
TEST(LoadDotenvFile, DirectoryNamedDotenvIsAReadError) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / ".env");
  LogCapture log("velmaris.core");
  EXPECT_TRUE(load_dotenv_file(dir.path() / ".env").empty());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {vlog::Level::debug, "Failed to read .env file: [Errno 21] Is a directory: " +
                                                      repr_path(dir.path() / ".env")}}));
}

// A project may plant a FIFO at .env, or a link to a device (a terminal, /dev/zero): it is
// refused at once, never waited on or read.
TEST(LoadDotenvFile, WhatIsNoRegularFileIsAReadErrorWithoutWaiting) {
  // The FIFO has no writer and /dev/zero never ends. Both are refused after the non-blocking open,
  // because fstat finds no regular file, so neither a wait nor a read happens. The record carries
  // EINVAL (errno 22) for each.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "device");
  for (const char* name : {"fifo", "device"}) {
    SCOPED_TRACE(name);
    LogCapture log("velmaris.core");
    EXPECT_TRUE(load_dotenv_file(dir.path() / name).empty());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {vlog::Level::debug, "Failed to read .env file: [Errno 22] Invalid argument: " +
                                                        repr_path(dir.path() / name)}}));
  }
}

// The superuser can still open a mode-0 file, so the check would see the pairs instead of the
// permission error.
TEST(LoadDotenvFile, UnreadableFileIsAReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  const auto file = dir.write(".env", "A=1\n");
  ::chmod(file.c_str(), 0);
  LogCapture log("velmaris.core");
  // The open fails with EACCES, so no line is read and the record carries errno 13.
  EXPECT_TRUE(load_dotenv_file(file).empty());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {vlog::Level::debug, "Failed to read .env file: [Errno 13] Permission denied: " +
                                                      repr_path(file)}}));
}

// Same directory read error as above, but with the capture set to info the debug record is not
// seen.
TEST(LoadDotenvFile, ReadErrorRecordIsSilentBelowDebug) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / ".env");
  LogCapture log("velmaris.core", vlog::Level::info);
  EXPECT_TRUE(load_dotenv_file(dir.path() / ".env").empty());
  EXPECT_TRUE(log.lines().empty());
}

// The four settings a row expects, as literals compared field by field.
struct Expected {
  const char* uri;
  const char* username;
  const char* password;
  const char* database;
};

// Each row picks the source. Any non-empty address or password in the environment returns the
// environment's four values as they are. Otherwise the first existing .env (the project's, then
// the working directory's) gives all four, with defaults for the keys it lacks. For example, the
// environment password "userpw" alone yields uri "" even though the project .env names an address.
TEST(ResolveNeo4jSettings, TheEnvironmentOrOneDotenvNeverAMix) {
  // A .env is written where its text is given; nullopt leaves the place empty.
  struct Row {
    const char* name;
    Vars env;
    // Text for a .env in the project directory, or nullopt for none.
    std::optional<std::string> project_env;  // <project_root>/.env
    std::optional<std::string> cwd_env;      // <cwd>/.env
    // When false, nullopt is passed, so a project .env written for the row is never considered.
    bool pass_project_root;
    Expected expected;
  } rows[] = {
      {"nothing anywhere", {}, std::nullopt, std::nullopt, true, {"", "neo4j", "", "neo4j"}},
      {"empty NEO4J_URI falls to NEO4J_URL", {{"NEO4J_URI", ""}, {"NEO4J_URL", "bolt://url"}},
       std::nullopt, std::nullopt, true, {"bolt://url", "neo4j", "", "neo4j"}},
      {"NEO4J_URI before NEO4J_URL", {{"NEO4J_URI", "bolt://uri"}, {"NEO4J_URL", "bolt://url"}},
       std::nullopt, std::nullopt, true, {"bolt://uri", "neo4j", "", "neo4j"}},
      {"address and password in the environment: no .env read",
       {{"NEO4J_URI", "bolt://env"}, {"NEO4J_PASSWORD", "envpw"}},
       "NEO4J_DATABASE=fromfile\nNEO4J_USERNAME=fileuser", std::nullopt, true,
       {"bolt://env", "neo4j", "envpw", "neo4j"}},
      {"all four from .env", {},
       "NEO4J_URI=bolt://file\nNEO4J_USERNAME=u\nNEO4J_PASSWORD=p\nNEO4J_DATABASE=d", std::nullopt,
       true, {"bolt://file", "u", "p", "d"}},
      {".env NEO4J_URL when its NEO4J_URI is empty", {}, "NEO4J_URI=\nNEO4J_URL=bolt://fileurl",
       std::nullopt, true, {"bolt://fileurl", "neo4j", "", "neo4j"}},
      {"username equal to the default is filled from .env", {{"NEO4J_USERNAME", "neo4j"}},
       "NEO4J_USERNAME=alice", std::nullopt, true, {"", "alice", "", "neo4j"}},
      {"a username alone in the environment does not choose it: the .env's set",
       {{"NEO4J_USERNAME", "bob"}, {"NEO4J_DATABASE", "envdb"}}, "NEO4J_USERNAME=alice\nNEO4J_PASSWORD=p",
       std::nullopt, true, {"", "alice", "p", "neo4j"}},
      {"an empty username in the environment is not carried to the .env's set",
       {{"NEO4J_USERNAME", ""}}, "NEO4J_URI=bolt://file\nNEO4J_PASSWORD=p", std::nullopt, true,
       {"bolt://file", "neo4j", "p", "neo4j"}},
      {"without a .env the environment's username and database stay",
       {{"NEO4J_USERNAME", "bob"}, {"NEO4J_DATABASE", "envdb"}}, std::nullopt, std::nullopt, true,
       {"", "bob", "", "envdb"}},
      {"database equal to the default is filled, an empty value included",
       {{"NEO4J_DATABASE", "neo4j"}}, "NEO4J_DATABASE=", std::nullopt, true,
       {"", "neo4j", "", ""}},
      {"empty password in the environment is filled from .env", {{"NEO4J_PASSWORD", ""}},
       "NEO4J_PASSWORD=filepw", std::nullopt, true, {"", "neo4j", "filepw", "neo4j"}},
      // The environment names the address or the password: its four settings, however
      // incomplete, and no .env value joins them.
      {"address in the environment: the .env's password is not taken", {{"NEO4J_URL", "bolt://env"}},
       "NEO4J_URI=bolt://file\nNEO4J_PASSWORD=filepw\nNEO4J_USERNAME=u\nNEO4J_DATABASE=d", std::nullopt,
       true, {"bolt://env", "neo4j", "", "neo4j"}},
      {"password in the environment: the .env's address is not taken", {{"NEO4J_PASSWORD", "userpw"}},
       "NEO4J_URI=bolt://project:7687\nNEO4J_USERNAME=u\nNEO4J_DATABASE=d", std::nullopt, true,
       {"", "neo4j", "userpw", "neo4j"}},
      {"password in the environment: the cwd .env's address is not taken either",
       {{"NEO4J_PASSWORD", "userpw"}, {"NEO4J_USERNAME", "me"}}, std::nullopt, "NEO4J_URL=bolt://cwd", true,
       {"", "me", "userpw", "neo4j"}},
      {"project .env first; the cwd .env is never read even when the first gives nothing", {},
       "OTHER=1", "NEO4J_URI=bolt://cwd\nNEO4J_PASSWORD=cwdpw", true, {"", "neo4j", "", "neo4j"}},
      {"no project .env: the cwd .env", {}, std::nullopt, "NEO4J_URI=bolt://cwd\nNEO4J_PASSWORD=cwdpw",
       true, {"bolt://cwd", "neo4j", "cwdpw", "neo4j"}},
      {"no project root: only the cwd .env", {}, "NEO4J_URI=bolt://project",
       "NEO4J_URI=bolt://cwd", false, {"bolt://cwd", "neo4j", "", "neo4j"}},
  };
  // A .env is only created when the row gives text, so the absent places really test as missing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir project, cwd;
    if (row.project_env) project.write(".env", *row.project_env);
    if (row.cwd_env) cwd.write(".env", *row.cwd_env);
    const MapEnvironment env(row.env);
    const Neo4jSettings s = resolve_neo4j_settings(
        row.pass_project_root ? std::optional(project.path()) : std::nullopt, cwd.path(), env);
    EXPECT_EQ(s.uri, row.expected.uri);
    EXPECT_EQ(s.username, row.expected.username);
    EXPECT_EQ(s.password, row.expected.password);
    EXPECT_EQ(s.database, row.expected.database);
  }
}

// Only a password in the environment, and an address in the project .env. The environment still
// wins, the record stays unconfigured, and one debug record says which half is missing.
TEST(ResolveNeo4jSettings, AnEnvironmentNamingOnlyOneHalfSaysSoAtDebug) {
  TempDir project;
  project.write(".env", "NEO4J_URI=bolt://project:7687\n");
  LogCapture log("velmaris.core");
  const MapEnvironment env(Vars{{"NEO4J_PASSWORD", "userpw"}});
  const Neo4jSettings s = resolve_neo4j_settings(project.path(), std::nullopt, env);
  EXPECT_FALSE(s.configured());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{vlog::Level::debug,
                                                "Neo4j settings come from the environment, which names a password but "
                                                "no address; a .env file is not read to complete them"}}));
}

// The project's .env is a directory, which exists, so it is chosen and the complete cwd .env is
// never read. The failed read leaves the defaults and exactly one record, naming the project path.
TEST(ResolveNeo4jSettings, DirectoryNamedDotenvIsTheOneCandidate) {
  TempDir project, cwd;
  std::filesystem::create_directory(project.path() / ".env");
  cwd.write(".env", "NEO4J_URI=bolt://cwd\nNEO4J_PASSWORD=cwdpw");
  LogCapture log("velmaris.core");
  const Neo4jSettings s = resolve_neo4j_settings(project.path(), cwd.path(), MapEnvironment());
  EXPECT_EQ(s.uri, "");
  EXPECT_EQ(s.password, "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message,
            "Failed to read .env file: [Errno 21] Is a directory: " + repr_path(project.path() / ".env"));
}

// Changes the process's working directory so get_neo4j_config finds the .env there, and restores
// it right after the call.
TEST(GetNeo4jConfig, ReadsTheWorkingDirectoryDotenvWithoutTouchingTheEnvironment) {
  TempDir dir;
  dir.write(".env", "NEO4J_URI=bolt://from-cwd\nNEO4J_PASSWORD=cwd-secret\nNEO4J_DATABASE=db\n");
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An empty MapEnvironment keeps any NEO4J variables of the test process from choosing the
  // environment as the source.
  const Neo4jSettings s = get_neo4j_config(std::nullopt, MapEnvironment());
  std::filesystem::current_path(saved);

  // The dump also checks the key order of to_json: uri, username, password, database.
  EXPECT_EQ(s.to_json().dump(),
            R"({"uri":"bolt://from-cwd","username":"neo4j","password":"cwd-secret","database":"db"})");
  EXPECT_TRUE(s.configured());
  // Reading the .env does not put its values into the process environment.
  EXPECT_NE(process_environment().get("NEO4J_PASSWORD"), std::optional<std::string>("cwd-secret"));
}

// All four combinations of an empty or non-empty address and password; only both non-empty counts
// as configured.
TEST(Neo4jSettings, ConfiguredNeedsAddressAndPassword) {
  struct Row {
    const char* uri;
    const char* password;
    bool configured;
  } rows[] = {{"bolt://h", "p", true}, {"", "p", false}, {"bolt://h", "", false}, {"", "", false}};
  for (const Row& row : rows) {
    Neo4jSettings s;
    s.uri = row.uri;
    s.password = row.password;
    EXPECT_EQ(s.configured(), row.configured) << row.uri << "/" << row.password;
  }
}

}  // namespace
}  // namespace velmaris::config
