/*
 * Drives the host-agent operations against real files in a scratch folder per test. The HostTest
 * fixture builds a home and a project folder and fills a HostContext whose runner resolver answers
 * a fixed path and whose runner check records each command it gets and answers a value the test
 * chooses. Each test then calls install, uninstall, the strategy setter and getter, the runner
 * path search or the .mcp.json repair, and mostly compares the whole result map and the exact
 * bytes on disk. That pins formatting, member order and number text, and lets each failing case
 * check that the file was left exactly as it was. The last suite runs real shell commands through
 * check_runs_version instead of the recorded check.
 */
#include "src/host/host.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

#include "src/config/testing.h"

namespace velmaris::host {
namespace {

namespace stdfs = std::filesystem;
using config::testing::TempDir;
using json::Value;

// Each TEST_F gets a new fixture, so its own TempDir and an empty list of recorded runner
// commands; no file or call carries over between tests.
class HostTest : public ::testing::Test {
 protected:
  // Home and project exist before any call, and cwd is the project, so the "local" scope with no
  // root resolves to project()/.claude/settings.json, the same path settings() gives.
  HostTest() {
    stdfs::create_directories(home());
    stdfs::create_directories(project());
    context_.home = home();
    context_.cwd = project();
    context_.installation = "/opt/v";
    context_.executable_dir = "/opt/v/bin";
    // A fixed runner path lets the tests spell whole commands as literals, starting "/u/bin/uv
    // --directory /opt/v run graviloom".
    context_.resolve_runner = [] { return std::string("/u/bin/uv"); };
    // Records every command the code asks to verify and answers verify_answer_, which is nullopt
    // unless a test sets it, so by default every install passes the check without running
    // anything; verified_ shows whether and with what command the check ran.
    context_.verify_runner = [this](const std::string& command) {
      verified_.push_back(command);
      return verify_answer_;
    };
  }
  stdfs::path home() const { return tmp_.path() / "home"; }
  stdfs::path project() const { return tmp_.path() / "proj"; }
  stdfs::path settings() const { return project() / ".claude" / "settings.json"; }
  // Binary mode writes the exact bytes, such as a missing final newline, so later byte comparisons
  // test what the code wrote and nothing else.
  void write_settings(const std::string& text) {
    stdfs::create_directories(settings().parent_path());
    std::ofstream(settings(), std::ios::binary) << text;
  }
  // Parses the file back for checks on structure where the byte layout is not the point.
  Value doc() const { return Value::parse(vtest::read_file(settings())); }
  // Local scope with no root, so the file is settings(); with no folder the command gets the
  // project's .claude/skills as --skills-folder.
  Value install(const std::optional<std::string>& folder = std::nullopt) {
    return install_velmaris_hook("local", std::nullopt, folder, context_);
  }

  TempDir tmp_;
  HostContext context_;
  // Commands passed to verify_runner, in call order.
  std::vector<std::string> verified_;
  // What verify_runner answers: nullopt passes the check, a text is returned by install as its
  // failure message.
  std::optional<std::string> verify_answer_;
};

// Fresh install with no .claude folder: both entries are written and the result carries the path
// and the full sync command.
TEST_F(HostTest, InstallIntoAProjectWithoutClaudeFolderWritesTheTwoEntriesExactly) {
  const Value r = install();
  const std::string path = settings().string();
  EXPECT_EQ(r, Value::parse(R"({"success": true, "already_installed": false,
    "message": "Installed UserPromptSubmit + SessionStart hooks in )" + path + R"(", "path": ")" + path +
                            R"(", "command": "/u/bin/uv --directory /opt/v run graviloom hook sync --skills-folder )" +
                            project().string() + R"(/.claude/skills"})"));
  const std::string base = "/u/bin/uv --directory /opt/v run graviloom";
  // Settings files use two-space indentation and end without a newline, unlike .mcp.json below;
  // sync gets matcher ".*" and 15 s, update-check matcher "" and 5 s, the header's two time-out
  // constants.
  EXPECT_EQ(vtest::read_file(settings()), "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"matcher\": \".*\",\n"
                              "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
                              "            \"command\": \"" + base + " hook sync --skills-folder " + project().string() +
                              "/.claude/skills\",\n            \"timeout\": 15\n          }\n        ]\n      }\n"
                              "    ],\n    \"SessionStart\": [\n      {\n        \"matcher\": \"\",\n"
                              "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
                              "            \"command\": \"" + base + " hook update-check\",\n"
                              "            \"timeout\": 5\n          }\n        ]\n      }\n    ]\n  }\n}");
  // The runner was checked once, with the program's --version through the same command.
  EXPECT_EQ(verified_, std::vector<std::string>{base + " --version"});
}

TEST_F(HostTest, InstallingTwiceLeavesTheFileByteForByteAndOtherMembersKeepTheirOrder) {
  write_settings("{\"z\": 1, \"model\": \"caf\\u00e9\", \"hooks\": {\"Stop\": []}}");
  ASSERT_TRUE(install()["success"]);
  const std::string first = vtest::read_file(settings());
  EXPECT_NE(first.find("\"z\": 1,\n  \"model\": \"caf\\u00e9\",\n  \"hooks\": {\n    \"Stop\": [],"), std::string::npos)
      << first;
  EXPECT_NE(first.back(), '\n');
  // The second install finds the sync entry, writes nothing and returns no command; verified_
  // staying at one shows the runner check is not repeated.
  const Value again = install();
  EXPECT_EQ(again, Value::parse(R"({"success": true, "already_installed": true, "message": "Hook already installed in )" +
                                settings().string() + R"(", "path": ")" + settings().string() + "\"}"));
  EXPECT_EQ(vtest::read_file(settings()), first);
  EXPECT_EQ(verified_.size(), 1u);
}

// Only entries whose command holds a marker and whose time-out is exactly 15000 or 5000 are
// corrected; "lint" and "notify" carry the same numbers without a marker and keep them.
TEST_F(HostTest, InstallCorrectsTheMillisecondTimeoutsOfAnEarlierInstallation) {
  // What an earlier release wrote (15000 and 5000, read by the host as seconds), a strategy set
  // since, and a user's own hooks that happen to carry the same numbers.
  const std::string base = "/u/bin/uv --directory /opt/v run graviloom";
  write_settings(R"({"hooks": {"UserPromptSubmit": [
      {"matcher": ".*", "hooks": [{"type": "command", "command": ")" + base + R"( hook sync --strategy fulltext", "timeout": 15000}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "lint", "timeout": 15000}]}],
    "SessionStart": [
      {"matcher": "", "hooks": [{"type": "command", "command": ")" + base + R"( hook update-check", "timeout": 5000}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "notify", "timeout": 5000}]}]}})");
  const Value r = install();
  const std::string path = settings().string();
  EXPECT_EQ(r, Value::parse(R"({"success": true, "already_installed": true, "timeouts_corrected": true,
    "message": "Corrected the hook time-outs to seconds (15 s for the prompt sync, 5 s for the update check) in )" +
                            path + R"(", "path": ")" + path + "\"}"));
  const Value hooks = doc()["hooks"];
  EXPECT_EQ(hooks["UserPromptSubmit"][0]["hooks"][0]["timeout"], 15);
  EXPECT_EQ(hooks["UserPromptSubmit"][0]["hooks"][0]["command"], base + " hook sync --strategy fulltext");
  EXPECT_EQ(hooks["UserPromptSubmit"][1]["hooks"][0]["timeout"], 15000) << "not ours";
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["timeout"], 5);
  EXPECT_EQ(hooks["SessionStart"][1]["hooks"][0]["timeout"], 5000) << "not ours";
  // Correcting time-outs installs nothing new, so the runner check is skipped.
  EXPECT_TRUE(verified_.empty()) << "nothing new is installed, so the runner is not run";

  // Corrected once: the next install finds nothing to do and leaves the file byte for byte.
  const std::string corrected = vtest::read_file(settings());
  // After the correction the file has 15 and 5, so nothing is left to change and the plain
  // already-installed message comes back.
  EXPECT_EQ(install()["message"], "Hook already installed in " + path);
  EXPECT_EQ(vtest::read_file(settings()), corrected);

  // A time-out the user chose is theirs: already installed, nothing written.
  write_settings(R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "x graviloom hook sync", "timeout": 30}]}],
    "SessionStart": [{"hooks": [{"command": "x hook update-check", "timeout": 60000}]}]}})");
  const std::string chosen = vtest::read_file(settings());
  EXPECT_EQ(install()["message"], "Hook already installed in " + path);
  EXPECT_EQ(vtest::read_file(settings()), chosen);

  // An old update-check entry without a sync entry: the sync entry is added and the update
  // check corrected in the same write.
  write_settings(R"({"hooks": {"SessionStart": [{"hooks": [{"command": "x hook update-check", "timeout": 5000}]}]}})");
  // With no sync entry the usual install message is given, though the update-check entry was only
  // corrected from 5000 to 5 in the same write and not added again.
  EXPECT_EQ(install()["message"], "Installed UserPromptSubmit + SessionStart hooks in " + path);
  EXPECT_EQ(doc()["hooks"]["SessionStart"], Value::parse(R"([{"hooks": [{"command": "x hook update-check", "timeout": 5}]}])"));
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"][0]["hooks"][0]["timeout"], 15);
}

// Numbers outside the program's entries come back with their original text: integers past 64 bits,
// 1.50 with its trailing zero, 1E+3 in its exponent form, a 21-digit pi not rounded to a double,
// and a Stop time-out larger than any 64-bit integer; only the layout is reindented.
TEST_F(HostTest, NumbersOfMembersTheProgramDoesNotOwnAreWrittenBackAsRead) {
  // Integers beyond 64 bits, and numbers whose text is not the one the writer would choose.
  write_settings("{\"big\": 123456789012345678901234567890, \"negative\": -98765432109876543210,\n"
                 " \"u64\": 18446744073709551615, \"price\": 1.50, \"thousand\": 1E+3,\n"
                 " \"digits\": 3.14159265358979323846, \"list\": [1e-7, 2, 0.1],\n"
                 " \"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"x\", \"timeout\": 99999999999999999999}]}]}}");
  ASSERT_EQ(install()["already_installed"], false);
  const std::string text = vtest::read_file(settings());
  EXPECT_EQ(text.substr(0, text.find("\"hooks\"")),
            "{\n  \"big\": 123456789012345678901234567890,\n  \"negative\": -98765432109876543210,\n"
            "  \"u64\": 18446744073709551615,\n  \"price\": 1.50,\n  \"thousand\": 1E+3,\n"
            "  \"digits\": 3.14159265358979323846,\n  \"list\": [\n    1e-7,\n    2,\n    0.1\n  ],\n  ")
      << text;
  EXPECT_NE(text.find("\"timeout\": 99999999999999999999\n"), std::string::npos) << text;
  // The entries the program writes keep its own forms.
  EXPECT_NE(text.find("\"timeout\": 15\n"), std::string::npos) << text;

  // The same for the other servers and members of .mcp.json.
  const stdfs::path mcp = project() / ".mcp.json";
  // An existing "command" of the velmaris server is replaced where it stands, so it stays first;
  // its retries 1.0e1 and the other server's huge port keep their text, and .mcp.json ends with a
  // newline.
  std::ofstream(mcp, std::ios::binary)
      << R"({"mcpServers": {"velmaris": {"command": "uv", "retries": 1.0e1}, "other": {"port": 123456789012345678901234567890}}})";
  ASSERT_EQ(fix_mcp_json_uv_path(project().string(), context_)["success"], true);
  EXPECT_EQ(vtest::read_file(mcp), "{\n  \"mcpServers\": {\n    \"velmaris\": {\n      \"command\": \"/u/bin/uv\",\n"
                       "      \"retries\": 1.0e1\n    },\n    \"other\": {\n"
                       "      \"port\": 123456789012345678901234567890\n    }\n  }\n}\n");
}

// Install looks only at the first command of each UserPromptSubmit entry, while set strategy and
// uninstall look at every command.
TEST_F(HostTest, InstallLooksOnlyAtFirstCommandsAndKeepsAnExistingUpdateCheck) {
  // Update check present, sync absent: only the sync entry is added; the message is the same.
  write_settings(R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"command": "x hook update-check"}]}]}})");
  EXPECT_EQ(install()["message"], "Installed UserPromptSubmit + SessionStart hooks in " + settings().string());
  EXPECT_EQ(doc()["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"].size(), 1u);

  // Sync present, update check absent: already installed, nothing added.
  write_settings(R"({"hooks": {"UserPromptSubmit": [{"hooks": []}, {"hooks": [{"command": "uv run graviloom hook sync"}]}]}})");
  const std::string before = vtest::read_file(settings());
  EXPECT_EQ(install()["already_installed"], true);
  EXPECT_EQ(vtest::read_file(settings()), before);

  // A sync command in second position is not seen: a new entry is appended.
  write_settings(R"({"hooks": {"UserPromptSubmit": [{"matcher": "m", "hooks": [{"command": "echo"},
      {"command": "a graviloom hook sync --no-semantic"}]}]}})");
  // The sync command sits second in its entry, so install does not see it and appends a new entry,
  // leaving two.
  EXPECT_EQ(install()["already_installed"], false);
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"].size(), 2u);
  // ... while set strategy rewrites it, and uninstall drops that entry with its other command.
  ASSERT_TRUE(set_hook_search_strategy("fulltext", "local", std::nullopt, context_)["success"]);
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"][0]["hooks"][1]["command"], "a graviloom hook sync --strategy fulltext");
  // Both entries hold a sync command, so both are dropped and the count is 2; the "echo" command
  // goes with its entry, the list stays as an empty array, and SessionStart is kept.
  EXPECT_EQ(uninstall_velmaris_hook("local", std::nullopt, context_)["message"],
            "Removed 2 Velmaris hook(s) from " + settings().string());
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"], Value::array());
  EXPECT_EQ(doc()["hooks"]["SessionStart"].size(), 1u);
}

// The skills folder by case: global with no folder gets none; local defaults to the project's
// .claude/skills; an unknown scope uses the project root given but gets no default folder; an
// empty root counts as none, so cwd is used; a folder given as relative text stays as written.
TEST_F(HostTest, SkillsFolderOfTheCommandByScope) {
  struct Case {
    std::string scope;
    std::optional<std::string> root, folder;
    std::string settings_file, suffix;
  };
  const std::string p = project().string(), h = home().string();
  for (const Case& c : std::vector<Case>{
           {"global", std::nullopt, std::nullopt, h + "/.claude/settings.json", " hook sync"},
           {"global", std::nullopt, "/f/skills", h + "/.claude/settings.json", " hook sync --skills-folder /f/skills"},
           {"local", std::nullopt, std::nullopt, p + "/.claude/settings.json", " hook sync --skills-folder " + p + "/.claude/skills"},
           {"odd", p + "/sub", std::nullopt, p + "/sub/.claude/settings.json", " hook sync"},
           {"local", "", ".claude/skills", p + "/.claude/settings.json", " hook sync --skills-folder .claude/skills"},
       }) {
    SCOPED_TRACE(c.scope + " " + c.settings_file);
    // Every case starts without .claude folders, so each install makes its folders and file and
    // the exists check proves it was written.
    stdfs::remove_all(home() / ".claude");
    stdfs::remove_all(project() / ".claude");
    stdfs::remove_all(project() / "sub");
    const Value r = install_velmaris_hook(c.scope, c.root, c.folder, context_);
    EXPECT_EQ(r["path"], c.settings_file);
    EXPECT_EQ(r["command"], "/u/bin/uv --directory /opt/v run graviloom" + c.suffix);
    EXPECT_TRUE(stdfs::exists(c.settings_file));
  }
}

// Reading takes the first --strategy word even with --no-semantic before it; setting drops both
// --no-semantic and the old --strategy and appends a single " --strategy semantic".
TEST_F(HostTest, StrategyRewriteAndReading) {
  write_settings(R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command":
      "/u/bin/uv --directory /opt/v run graviloom hook sync --skills-folder /p/.claude/skills --no-semantic --strategy fulltext"}]}]}})");
  EXPECT_EQ(get_hook_search_strategy("local", std::nullopt, context_)["strategy"], "fulltext");
  const Value r = set_hook_search_strategy("semantic", "local", std::nullopt, context_);
  EXPECT_EQ(r, Value::parse(R"({"success": true, "message": "Search strategy set to: semantic", "path": ")" +
                            settings().string() + R"(", "strategy": "semantic"})"));
  EXPECT_EQ(doc()["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"],
            "/u/bin/uv --directory /opt/v run graviloom hook sync --skills-folder /p/.claude/skills --strategy semantic");

  // The getter finds a sync command in second position behind "echo". In the last case the JSON
  // escape gives a tab after --strategy, which counts as blank; the word taken may hold digits and
  // an underscore, and only the first --strategy counts.
  for (const auto& [command, expected] : std::vector<std::pair<std::string, std::string>>{
           {"x graviloom hook sync --strategy semantic", "semantic"},
           {"x graviloom hook sync --no-semantic", "fulltext"},
           {"x graviloom hook sync", "smart"},
           {"x graviloom hook sync --strategy\\t fast_2 --strategy other", "fast_2"},
       }) {
    write_settings(R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "echo"}, {"command": ")" + command + "\"}]}]}}");
    const Value got = get_hook_search_strategy("local", std::nullopt, context_);
    EXPECT_EQ(got, Value::parse(R"({"success": true, "strategy": ")" + expected + R"(", "path": ")" +
                                settings().string() + "\"}"))
        << command;
  }
}

// Every failure row, for the three operations that need an existing file: message, and the
// file left as it was.
TEST_F(HostTest, FailureRowsLeaveTheFileAlone) {
  const std::string p = settings().string();
  // One row per settings content, with the message each of uninstall, set and get must give for
  // it.
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string uninstall, set, get;
  };
  const std::string invalid = "Invalid JSON in settings file: " + p;
  // Rows: no file; empty, blank, cut-off and 100000-deep nested text, all reported as invalid
  // JSON; no hooks or no UserPromptSubmit list; and entries with no hooks member or only another
  // command. The setter adds ". Run install_hook first." to its messages.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "Settings file not found: " + p, "Settings file not found: " + p + ". Run install_hook first.",
            "Settings file not found: " + p},
           {"", invalid, invalid, invalid},
           {" \n\t", invalid, invalid, invalid},
           {"{\"hooks\": ", invalid, invalid, invalid},
           {"{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", invalid, invalid, invalid},
           {"{\"a\": 1}", "No UserPromptSubmit hooks found", "No UserPromptSubmit hooks found. Run install_hook first.",
            "No UserPromptSubmit hooks found"},
           {"{\"hooks\": {\"SessionStart\": []}}", "No UserPromptSubmit hooks found",
            "No UserPromptSubmit hooks found. Run install_hook first.", "No UserPromptSubmit hooks found"},
           {R"({"hooks": {"UserPromptSubmit": [{"matcher": ".*"}, {"hooks": [{"command": "other"}]}]}})",
            "No Velmaris hooks found to remove", "Velmaris hook not found. Run install_hook first.",
            "Velmaris hook not found"},
       }) {
    SCOPED_TRACE(c.content.value_or("<none>").substr(0, 40));
    // Removing the .claude folder makes the no-file row really have no file.
    stdfs::remove_all(settings().parent_path());
    if (c.content) write_settings(*c.content);
    // The whole map is compared, so a failed uninstall carries nothing beside success and message.
    EXPECT_EQ(uninstall_velmaris_hook("local", std::nullopt, context_), Value::parse(R"({"success": false, "message": )" + json::dumps(c.uninstall) + "}"));
    EXPECT_EQ(set_hook_search_strategy("smart", "local", std::nullopt, context_)["message"], c.set);
    EXPECT_EQ(get_hook_search_strategy("local", std::nullopt, context_)["message"], c.get);
    if (c.content) {
      EXPECT_EQ(vtest::read_file(settings()), *c.content);
    } else {
      EXPECT_FALSE(stdfs::exists(settings()));
    }
  }
  // Install starts from an empty object on an empty or blank file, refuses invalid text.
  write_settings("  \n");
  EXPECT_TRUE(install()["success"]);
  write_settings("{oops");
  EXPECT_EQ(install()["message"], invalid);
  EXPECT_EQ(vtest::read_file(settings()), "{oops");
}

// Valid JSON of the wrong shape: a top level that is not an object, hooks not an object,
// UserPromptSubmit not a list, an entry not an object, its hooks not a list, a command that is not
// an object or not a string. Every operation gives the same message prefix and writes nothing.
TEST_F(HostTest, DocumentsOfAnotherShapeAreRefusedWithoutWriting) {
  for (const std::string text : {
           "[]", "\"text\"", R"({"hooks": []})", R"({"hooks": {"UserPromptSubmit": {}}})",
           R"({"hooks": {"UserPromptSubmit": [1]}})", R"({"hooks": {"UserPromptSubmit": [{"hooks": {}}]}})",
           R"({"hooks": {"UserPromptSubmit": [{"hooks": ["cmd"]}]}})",
           R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": 7}]}]}})",
       }) {
    SCOPED_TRACE(text);
    write_settings(text);
    for (const Value& r : {install(), uninstall_velmaris_hook("local", std::nullopt, context_),
                           set_hook_search_strategy("smart", "local", std::nullopt, context_),
                           get_hook_search_strategy("local", std::nullopt, context_)}) {
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["message"].get<std::string>().rfind("Unexpected structure in settings file: " + settings().string(), 0), 0u)
          << r["message"];
    }
    EXPECT_EQ(vtest::read_file(settings()), text);
  }
  // Only install looks at SessionStart.
  write_settings(R"({"hooks": {"UserPromptSubmit": [], "SessionStart": "x"}})");
  EXPECT_EQ(install()["message"], "Unexpected structure in settings file: " + settings().string() +
                                      " (hooks.SessionStart is not a list)");
  EXPECT_TRUE(verified_.empty());
}

// A FIFO or device planted at the settings name fails at once; nothing waits on it.
TEST_F(HostTest, ASettingsNameThatIsNoRegularFileFailsWithoutReading) {
  // Opening a FIFO for reading would block until a writer came, so each operation has to check the
  // file type first; it throws runtime_error with the quoted path, and install does so before the
  // runner check.
  stdfs::create_directories(settings().parent_path());
  ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
  for (const auto& call : std::vector<std::function<Value()>>{
           [&] { return get_hook_search_strategy("local", std::nullopt, context_); },
           [&] { return uninstall_velmaris_hook("local", std::nullopt, context_); },
           [&] { return install(); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Not a regular file: '" + settings().string() + "'");
    }
  }
  EXPECT_TRUE(verified_.empty());
}

// A relative project root names the settings file from the working directory, and the
// command's skills folder is absolute, since the hook would take a relative one under the
// project again.
TEST_F(HostTest, ARelativeProjectRootGivesAnAbsoluteSkillsFolder) {
  stdfs::create_directories(project() / "sub");
  // The process directory is set to the project only for the call and restored before the checks,
  // so the relative root "sub" names project()/sub.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(project());
  const Value r = install_velmaris_hook("local", std::string("sub"), std::nullopt, context_);
  stdfs::current_path(before);
  EXPECT_EQ(r["command"], "/u/bin/uv --directory /opt/v run graviloom hook sync --skills-folder " +
                              (project() / "sub" / ".claude" / "skills").string());
  EXPECT_TRUE(stdfs::exists(project() / "sub" / ".claude" / "settings.json"));
}

TEST_F(HostTest, ARunnerThatDoesNotStartTheProgramWritesNothing) {
  // A failing check is returned word for word as the message, and no settings file appears.
  verify_answer_ = "The runner does not start Velmaris, so no hook was written: x: it exited with status 2";
  const Value r = install();
  EXPECT_EQ(r, Value::parse(R"({"success": false, "message": )" + json::dumps(*verify_answer_) + "}"));
  EXPECT_FALSE(stdfs::exists(settings()));
  // The .claude folder already exists, since it is made before the runner check.
  EXPECT_TRUE(stdfs::is_directory(settings().parent_path()));  // made on every call

  // With an empty installation the call fails earlier, naming executable_dir; the check is reset
  // to pass, so only that earlier refusal explains the message.
  context_.installation.clear();
  verify_answer_.reset();
  EXPECT_EQ(install()["message"], "Velmaris is not installed with its runner: no runner project beside /opt/v/bin "
                                  "(install it with cmake --install, see the README)");
  EXPECT_FALSE(stdfs::exists(settings()));
}

// The link stays a link and its target holds the new hooks, so the replacement follows the link
// instead of putting a regular file in its place.
TEST_F(HostTest, SettingsFileThatIsALinkKeepsTheLinkAndGetsItsTargetReplaced) {
  stdfs::create_directories(settings().parent_path());
  const stdfs::path target = tmp_.path() / "shared-settings.json";
  std::ofstream(target) << "{}";
  stdfs::create_symlink(target, settings());
  ASSERT_TRUE(install()["success"]);
  EXPECT_TRUE(stdfs::is_symlink(settings()));
  EXPECT_EQ(Value::parse(vtest::read_file(target))["hooks"]["UserPromptSubmit"].size(), 1u);
}

// Paths with blanks or shell syntax reach the program as one argument each and run nothing.
TEST_F(HostTest, CommandTextsQuotePathsForTheShell) {
  // Text of letters, digits and @%+=:,./_- stays bare; anything else is quoted. A single quote
  // closes the quote, is written inside double quotes and reopens it; the empty text gives '' so
  // it stays one argument.
  EXPECT_EQ(shell_word("/usr/bin/uv"), "/usr/bin/uv");
  EXPECT_EQ(shell_word("/a b"), "'/a b'");
  EXPECT_EQ(shell_word("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_word(""), "''");

  const stdfs::path bin = tmp_.path() / "runner dir";
  stdfs::create_directories(bin);
  const stdfs::path args_file = tmp_.path() / "args";
  // A small script named uv, in a folder whose name has a blank, writes each argument it gets on
  // its own line to args_file.
  std::ofstream(bin / "uv") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file.string() << "'\n";
  stdfs::permissions(bin / "uv", stdfs::perms::owner_all);
  context_.resolve_runner = [&] { return (bin / "uv").string(); };
  // The installation path holds a command substitution and the skills folder a command separator;
  // both must reach the runner as plain text.
  context_.installation = tmp_.path() / "opt $(touch pwned)";
  const std::string folder = (tmp_.path() / "p;touch pwned2" / ".claude" / "skills").string();
  const Value r = install(folder);
  ASSERT_TRUE(r["success"]) << r;
  // Setting a strategy after the install must keep the quoting, as it only rewrites the end of the
  // command.
  ASSERT_TRUE(set_hook_search_strategy("semantic", "local", std::nullopt, context_)["success"]);
  const std::string command = doc()["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_NE(command.find("graviloom hook sync --skills-folder '"), std::string::npos) << command;
  // " --strategy semantic" is 20 characters, so the command ends in exactly that.
  EXPECT_EQ(command.substr(command.size() - 20), " --strategy semantic");
  // Runs the stored command through /bin/sh -c as the host would, with shell_word passing the
  // whole command as one argument to -c.
  ASSERT_EQ(std::system(("cd '" + tmp_.path().string() + "' && /bin/sh -c " + shell_word(command)).c_str()), 0);
  // Each path arrives as a single argument and neither marker file exists, so neither the
  // substitution nor the separator ran.
  EXPECT_EQ(vtest::read_file(args_file), "--directory\n" + context_.installation.string() + "\nrun\ngraviloom\nhook\nsync\n"
                             "--skills-folder\n" + folder + "\n--strategy\nsemantic\n");
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "pwned"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "pwned2"));
}

// Order: PATH entries in turn, passing a missing folder and a folder named uv; then ~/.local/bin
// before ~/.cargo/bin; then /usr/local/bin; else the bare "uv".
TEST_F(HostTest, ResolveUvPrefersThePathThenTheUsualPlaces) {
  auto make_exe = [](const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    stdfs::permissions(p, stdfs::perms::owner_all);
  };
  const stdfs::path on_path = tmp_.path() / "path-bin" / "uv";
  make_exe(on_path);
  make_exe(home() / ".local" / "bin" / "uv");
  stdfs::create_directories(tmp_.path() / "dir-bin" / "uv");  // a folder named uv is no command
  const std::string dirs = (tmp_.path() / "nothing").string() + ":" + (tmp_.path() / "dir-bin").string() + ":" +
                           (tmp_.path() / "path-bin").string();
  EXPECT_EQ(resolve_uv_binary(dirs, home()), on_path.string());
  EXPECT_EQ(resolve_uv_binary((tmp_.path() / "nothing").string(), home()), (home() / ".local/bin/uv").string());
  make_exe(home() / ".cargo" / "bin" / "uv");
  // An empty PATH value holds no folders, so the search goes straight to the usual places.
  EXPECT_EQ(resolve_uv_binary("", home()), (home() / ".local/bin/uv").string());
  stdfs::remove(home() / ".local" / "bin" / "uv");
  EXPECT_EQ(resolve_uv_binary("", home()), (home() / ".cargo/bin/uv").string());
  stdfs::remove(home() / ".cargo" / "bin" / "uv");
  // /usr/local/bin comes before the bare fallback, so that case can only be checked on a machine
  // without uv there.
  if (!stdfs::exists("/usr/local/bin/uv")) {
    EXPECT_EQ(resolve_uv_binary("", home()), "uv");
  }
}

TEST_F(HostTest, FixMcpJsonRepairsOnlyTheCommand) {
  const stdfs::path mcp = project() / ".mcp.json";
  const std::string p = project().string();
  // A missing .mcp.json is reported and not created.
  EXPECT_EQ(fix_mcp_json_uv_path(p, context_),
            Value::parse(R"({"success": false, "message": ".mcp.json not found at )" + mcp.string() + "\"}"));
  EXPECT_FALSE(stdfs::exists(mcp));
  // Each bad text is left byte for byte; an empty file is invalid here, unlike install's settings.
  // A missing mcpServers reads as no server, one that is not an object as a structure error.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"{nope", ".mcp.json is not valid JSON"},
           {"", ".mcp.json is not valid JSON"},
           {R"({"mcpServers": {"other": {}}})", "No 'velmaris' server found in .mcp.json"},
           {R"({"x": 1})", "No 'velmaris' server found in .mcp.json"},
           {R"({"mcpServers": []})", ".mcp.json has an unexpected structure: mcpServers is not an object"},
       }) {
    std::ofstream(mcp, std::ios::binary) << text;
    EXPECT_EQ(fix_mcp_json_uv_path(p, context_)["message"], message);
    EXPECT_EQ(vtest::read_file(mcp), text);
  }
  std::ofstream(mcp, std::ios::binary)
      << R"({"mcpServers": {"a": {"command": "node"}, "velmaris": {"args": ["--directory", "/opt/v", "run", "graviloom"], "env": {"K": "é"}}, "b": {}}})";
  const Value first = fix_mcp_json_uv_path(p, context_);
  EXPECT_EQ(first, Value::parse(R"({"success": true, "path": ")" + mcp.string() +
                                R"(", "old_command": "uv", "new_command": "/u/bin/uv", "message": "Updated velmaris command: uv -> /u/bin/uv"})"));
  const std::string written = vtest::read_file(mcp);
  EXPECT_EQ(written, "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"node\"\n    },\n    \"velmaris\": {\n"
                     "      \"args\": [\n        \"--directory\",\n        \"/opt/v\",\n        \"run\",\n        \"graviloom\"\n"
                     "      ],\n      \"env\": {\n        \"K\": \"\\u00e9\"\n      },\n      \"command\": \"/u/bin/uv\"\n"
                     "    },\n    \"b\": {}\n  }\n}\n");
  // Running again with the same runner still succeeds, reports equal old and new commands, and
  // leaves the bytes unchanged.
  const Value second = fix_mcp_json_uv_path(p, context_);
  EXPECT_EQ(second["old_command"], "/u/bin/uv");
  EXPECT_EQ(second["new_command"], "/u/bin/uv");
  EXPECT_EQ(vtest::read_file(mcp), written);

  // Without a project root: two levels above the installation directory.
  context_.installation = project() / "a" / "b";
  EXPECT_EQ(fix_mcp_json_uv_path(std::nullopt, context_)["path"], mcp.string());
}

TEST(CheckRunsVersion, AcceptsOnlyTheVersionLineWithStatusZero) {
  const auto timeout = std::chrono::seconds(20);
  EXPECT_EQ(check_runs_version("echo 'velmaris 1.2'", "1.2", timeout), std::nullopt);
  // Standard input is empty, the working directory a scratch folder that is removed after.
  EXPECT_EQ(check_runs_version("read x || test \"$PWD\" != / && echo \"velmaris 1.2\"", "1.2", timeout), std::nullopt);
  const std::string prefix = "The runner does not start Velmaris, so no hook was written: ";
  // A failure message joins the prefix, the command, the exit status and what the command wrote to
  // standard error.
  EXPECT_EQ(check_runs_version("echo 'error: No interpreter found' >&2; exit 2", "1.2", timeout),
            prefix + "echo 'error: No interpreter found' >&2; exit 2: it exited with status 2: error: No interpreter found");
  // Status 0 is not enough: the first line printed must be exactly "velmaris" and the expected
  // version.
  EXPECT_EQ(check_runs_version("echo velmaris 0.1", "1.2", timeout),
            prefix + "echo velmaris 0.1: it exited with status 0 and printed 'velmaris 0.1' instead of the version line "
                     "\"velmaris 1.2\"");
  // The 300 ms limit is reported in whole seconds, so it shows as 0 s.
  EXPECT_EQ(check_runs_version("sleep 5", "1.2", std::chrono::milliseconds(300)),
            prefix + "sleep 5: it did not finish within 0 s");
}

}  // namespace
}  // namespace velmaris::host
