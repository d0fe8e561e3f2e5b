/*
 * Tests for the managed skills folder: the prompt side (write_skills_to_folder,
 * clear_velmaris_skills) and the server side (server_sync_skills and server_clear_skills under a
 * SkillsFolderLock). Each test gets a fresh temporary directory from the fixture, with the skills
 * folder under it. seed_index lays down the state an earlier sync left, and index() reads the
 * saved index back. The tests check four things after each call: the outcome lists, the files on
 * disk, the metrics counters and the captured log lines on velmaris.core. The last tests run one
 * scenario on both sides through sync_on and clear_on, so both sides are held to the same rules.
 */
#include "src/core/skills_folder.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "lib/testing/testing.h"
#include "src/config/testing.h"
#include "src/core/render.h"

namespace velmaris::core {
namespace {

namespace stdfs = std::filesystem;
using config::testing::LogCapture;
using config::testing::LogLine;
using config::testing::TempDir;
using json::Value;


// Builds a search hit. A null id or name becomes JSON null rather than being left out. Content is
// derived from the name, so two hits with different names render to different SKILL.md text, and a
// null name gives "body of none".
Value hit(const char* id, const char* name, const char* title = "T") {
  Value h = Value::object();
  h["id"] = id ? Value(id) : Value(nullptr);
  h["name"] = name ? Value(name) : Value(nullptr);
  h["title"] = title;
  h["description"] = "d";
  h["content"] = std::string("body of ") + (name ? name : "none");
  return h;
}

// Turns a brace list into the vector<string> type of the outcome lists, so EXPECT_EQ can compare
// them directly.
std::vector<std::string> strings(std::initializer_list<const char*> items) {
  return {items.begin(), items.end()};
}

// Each test has its own TempDir. folder() is only a path: the skills folder does not exist until a
// test or a call under test creates it.
class SkillsFolderTest : public ::testing::Test {
 protected:
  stdfs::path folder() const { return tmp_.path() / "skills"; }
  // A managed skill as an earlier sync left it.
  void seed_index(const Value& skills) {
    stdfs::create_directories(folder());
    Value index = Value::object();
    index["skills"] = skills;
    index["last_query"] = "old";
    index[kCreatedMember] = Value::array();
    // The entry's value, the folder name, is pushed here, not its key; `created` lists folders.
    for (const auto& [key, name] : skills.items()) index[kCreatedMember].push_back(name);
    skills_folder::save_index(skills_folder::open_folder(folder()), index);
    for (const auto& [key, name] : skills.items()) {
      tmp_.write(stdfs::path("skills") / name.get<std::string>() / "SKILL.md", "old " + key);
    }
  }
  Value index() const { return Value::parse(vtest::read_file(get_index_path(folder()))); }
  TempDir tmp_;
};

TEST_F(SkillsFolderTest, WritesHitsAndIndexInExactForm) {
  SyncMetrics metrics;
  Value h = hit("skill-a", "alpha", "Alpha");
  h["description"] = "caf\u00e9";
  // The second hit has a null id, so its index key falls back to its name, "beta".
  WriteOutcome out = write_skills_to_folder({h, hit(nullptr, "beta")}, folder(), "deploy \u00e9", metrics);
  EXPECT_EQ(out.synced, strings({"alpha: Alpha", "beta: T"}));
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(vtest::read_file(folder() / "alpha" / "SKILL.md"), skill_to_markdown(h));
  EXPECT_EQ(metrics.files_written, 2);
  EXPECT_EQ(metrics.total_bytes_written,
            static_cast<std::int64_t>(skill_to_markdown(h).size() + skill_to_markdown(hit(nullptr, "beta")).size()));

  const std::string text = vtest::read_file(get_index_path(folder()));
  const Value parsed = Value::parse(text);
  // last_sync is copied from the parsed file because it changes on each run. The prefix stops at
  // the first metrics member, where the values start to depend on timing.
  const std::string expected_start =
      "{\n  \"skills\": {\n    \"skill-a\": \"alpha\",\n    \"beta\": \"beta\"\n  },\n"
      "  \"last_query\": \"deploy \\u00e9\",\n  \"last_sync\": \"" +
      parsed["last_sync"].get<std::string>() + "\",\n  \"metrics\": {\n    \"neo4j_query_ms\": 0.0,\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text, json::dumps_indented(parsed, 2));
  EXPECT_EQ(parsed["metrics"]["files_written"], 2);
  EXPECT_FALSE(parsed["metrics"].contains("scan_time_ms"));
  EXPECT_EQ(parsed["metrics"]["total_time_ms"], 0.0);
}

// One seeded entry per delete case. "gone" loses its whole folder. "kept" is protected, so it
// stays on disk and in the index. "shared" holds a user file, so only its SKILL.md goes.
// "vanished" is already missing. "alpha" is protected but also a hit, so it is written over.
TEST_F(SkillsFolderTest, StaleSkillsRemovedProtectedKeptOtherFilesKept) {
  seed_index(Value::parse(R"({"old-1": "gone", "old-2": "kept", "old-3": "shared", "old-4": "vanished",
                              "keep": "alpha"})"));
  tmp_.write("skills/kept/.protected", "");
  tmp_.write("skills/shared/notes.txt", "user's own file");
  // Removed after seeding, so the index lists a folder that no longer exists on disk; it is still
  // reported as removed.
  stdfs::remove_all(folder() / "vanished");
  tmp_.write("skills/alpha/.protected", "");  // protected and among the hits: rewritten

  SyncMetrics metrics;
  WriteOutcome out = write_skills_to_folder({hit("keep", "alpha"), hit("new", "beta")}, folder(), "q", metrics);
  EXPECT_EQ(out.removed, strings({"gone", "shared", "vanished"}));
  EXPECT_EQ(out.protected_, strings({"kept"}));
  EXPECT_FALSE(stdfs::exists(folder() / "gone"));
  EXPECT_EQ(vtest::read_file(folder() / "kept" / "SKILL.md"), "old old-2");
  EXPECT_FALSE(stdfs::exists(folder() / "shared" / "SKILL.md"));
  EXPECT_EQ(vtest::read_file(folder() / "shared" / "notes.txt"), "user's own file");
  EXPECT_EQ(vtest::read_file(folder() / "alpha" / "SKILL.md"), skill_to_markdown(hit("keep", "alpha")));
  // Two files are deleted, gone's and shared's; vanished has no file, so it adds nothing. That
  // gives 9 + 9 = 18 bytes.
  EXPECT_EQ(metrics.files_deleted, 2);
  EXPECT_EQ(metrics.total_bytes_deleted, 18);  // "old old-1" and "old old-3"
  // Kept entries come first in the saved index, then the hits in hit order.
  EXPECT_EQ(index()["skills"], Value::parse(R"({"old-2": "kept", "keep": "alpha", "new": "beta"})"));
}

// A plain file named like the second hit's folder makes that write fail with EEXIST. This happens
// after the stale entry is deleted and the first hit is written.
TEST_F(SkillsFolderTest, DeletionsComeBeforeWritesAndAFailedWriteIsHealedByTheNextSync) {
  seed_index(Value::parse(R"({"old": "stale"})"));
  tmp_.write("skills/blocker", "a file where the folder should go");
  SyncMetrics metrics;
  try {
    write_skills_to_folder({hit("a", "fine"), hit("b", "blocker")}, folder(), "q", metrics);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    // FileError carries the OS error in the "[Errno N] message: 'path'" form, with the full path.
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + (folder() / "blocker").string() + "'");
  }
  EXPECT_FALSE(stdfs::exists(folder() / "stale"));            // deleted first
  EXPECT_TRUE(stdfs::exists(folder() / "fine" / "SKILL.md")); // written before the failure
  // The index still holds the earlier sync's query, and lists what is on disk now, so that
  // nothing written stays unmanaged.
  EXPECT_EQ(index()["last_query"], "old");
  // The final save never ran, so last_query is still the seeded "old". The index was rewritten to
  // match the disk, though: the stale entry is gone and the written "fine" is listed.
  EXPECT_EQ(index()["skills"], Value::parse(R"({"a": "fine"})"));

  // Because "fine" is listed, the next sync can remove it. The blocker file was never listed, so
  // it is not touched.
  WriteOutcome next = write_skills_to_folder({hit("c", "other")}, folder(), "q2", metrics);
  EXPECT_EQ(next.removed, strings({"fine"}));
  EXPECT_FALSE(stdfs::exists(folder() / "fine"));
  EXPECT_EQ(vtest::read_file(folder() / "blocker"), "a file where the folder should go");  // not ours, kept
  EXPECT_EQ(index()["skills"], Value::parse(R"({"c": "other"})"));
}

// The key "id-1" is still among the hits, so its entry is not stale and its old folder is not
// deleted. The folder just drops out of the index. Both "twin" hits are written, so the second
// one's file wins and files_written counts 3.
TEST_F(SkillsFolderTest, RenamedIdAndDuplicateNames) {
  seed_index(Value::parse(R"({"id-1": "old-name"})"));
  SyncMetrics metrics;
  WriteOutcome out = write_skills_to_folder(
      {hit("id-1", "new-name"), hit("x", "twin", "First"), hit("y", "twin", "Second")}, folder(), "q", metrics);
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(vtest::read_file(folder() / "old-name" / "SKILL.md"), "old id-1");  // left alone, no longer managed
  EXPECT_EQ(index()["skills"], Value::parse(R"({"id-1": "new-name", "x": "twin", "y": "twin"})"));
  EXPECT_EQ(vtest::read_file(folder() / "twin" / "SKILL.md"), skill_to_markdown(hit("y", "twin", "Second")));
  EXPECT_EQ(metrics.files_written, 3);
  EXPECT_EQ(out.synced, strings({"new-name: T", "twin: First", "twin: Second"}));
}

// A missing title shows as "Untitled" in the synced line, and a null title as "None".
TEST_F(SkillsFolderTest, TitleAbsentOrNull) {
  Value no_title = hit("a", "a");
  no_title.erase("title");
  Value null_title = hit("b", "b");
  null_title["title"] = nullptr;
  SyncMetrics metrics;
  EXPECT_EQ(write_skills_to_folder({no_title, null_title}, folder(), "q", metrics).synced,
            strings({"a: Untitled", "b: None"}));
}

// Index entries that break the folder rule, or are not texts at all, are dropped on load. They
// count neither as removed nor as kept, so nothing outside the folder is deleted and the saved
// index no longer lists them.
TEST_F(SkillsFolderTest, NamesThatBreakTheFolderRule) {
  // An index entry pointing outside the folder must never lead to a deletion there.
  tmp_.write("outside/SKILL.md", "not ours");
  seed_index(Value::parse(R"({"ok": "fine"})"));
  Value idx = index();
  idx["skills"]["evil"] = "../outside";
  idx["skills"]["dot"] = ".";
  idx["skills"]["num"] = 5;
  skills_folder::save_index(skills_folder::open_folder(folder()), idx);

  LogCapture log("velmaris.core");
  SyncMetrics metrics;
  Value bad_slash = hit("s1", "a/b");
  Value bad_dots = hit("s2", "..");
  Value no_name = hit("s3", nullptr);
  // hit() stores a null name, so erasing the member tests the case where the name is absent, as
  // distinct from null.
  no_name.erase("name");
  Value nul_name = hit("s4", "x");
  // The length argument keeps the embedded NUL, which a plain C string would cut short at "x".
  nul_name["name"] = std::string("x\0y", 3);
  WriteOutcome out = write_skills_to_folder({bad_slash, bad_dots, no_name, nul_name, hit("ok", "fine")},
                                            folder(), "q", metrics);
  EXPECT_EQ(out.synced, strings({"fine: T"}));
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(vtest::read_file(tmp_.path() / "outside" / "SKILL.md"), "not ours");
  EXPECT_FALSE(stdfs::exists(folder() / "a"));
  EXPECT_EQ(metrics.files_written, 1);
  EXPECT_EQ(index()["skills"], Value::parse(R"({"ok": "fine"})"));
  // Each skipped hit logs one warning naming its id, in hit order, and nothing else is logged.
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {vlog::Level::warning, "Skipping skill with invalid folder name: s1"},
                             {vlog::Level::warning, "Skipping skill with invalid folder name: s2"},
                             {vlog::Level::warning, "Skipping skill with invalid folder name: s3"},
                             {vlog::Level::warning, "Skipping skill with invalid folder name: s4"},
                         }));
  // The rule rejects empty and dot names, either path separator, and the folder's own index, lock
  // and temporary file names.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", ".velmaris-index.json", ".velmaris-index.lock",
                           ".velmaris-index.json.tmp-1"}) {
    EXPECT_FALSE(is_folder_name(name)) << name;
  }
  // The byte limit falls at 255: 255 bytes are accepted, 256 are not.
  EXPECT_FALSE(is_folder_name(std::string(256, 'n')));
  EXPECT_TRUE(is_folder_name(std::string(255, 'n')));
  for (const char* name : {"a", "...", ".hidden", "a b", "caf\u00e9"}) EXPECT_TRUE(is_folder_name(name)) << name;
}

// A hit named like the folder's own files or too long for a folder is dropped before anything
// changes, so it cannot fail the sync after the stale skills are gone.
TEST_F(SkillsFolderTest, HitsNamedLikeTheIndexOrTooLongAreDroppedAndTheRestSynced) {
  // "beta" is still removed and "alpha" written, which shows the bad hits were filtered out before
  // the delete phase started.
  seed_index(Value::parse(R"({"b": "beta"})"));
  SyncMetrics metrics;
  const std::string long_name(300, 'l');
  WriteOutcome out = write_skills_to_folder(
      {hit("lock", ".velmaris-index.lock"), hit("long", long_name.c_str()), hit("a", "alpha")}, folder(), "q",
      metrics);
  EXPECT_EQ(out.synced, strings({"alpha: T"}));
  EXPECT_EQ(out.removed, strings({"beta"}));
  EXPECT_EQ(index()["skills"], Value::parse(R"({"a": "alpha"})"));
  EXPECT_FALSE(vtest::read_file(folder() / "alpha" / "SKILL.md").empty());
}

TEST_F(SkillsFolderTest, InvalidIndexCountsAsEmpty) {
  // Each case pairs an index text with whether the prompt side's loader logs a warning for it.
  struct Case {
    const char* name;
    const char* text;
    bool warns;
  };
  const Case cases[] = {
      {"not JSON", "{\"skills\": ", true},
      {"not an object", "[1, 2]", true},
      {"skills not an object", "{\"skills\": [\"a\"]}", false},
  };
  // Each case uses a fresh TempDir as the skills folder itself, so one case's saved index cannot
  // carry over into the next.
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path f = dir.path();
    dir.write("managed/SKILL.md", "x");
    dir.write(".velmaris-index.json", c.text);
    LogCapture log("velmaris.core");
    EXPECT_EQ(load_skill_index(f), Value::parse(R"({"skills": {}})")) << c.name;
    // A `skills` member that is not an object is read as empty without any warning. Unparsable
    // text and a non-object root both warn once.
    ASSERT_EQ(log.lines().size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_EQ(log.lines()[0].message.rfind("Failed to load skill index: ", 0), 0u) << c.name;
    }
    SyncMetrics metrics;
    // With the index read as empty, "managed" is not managed any more. It is neither removed nor
    // indexed, and the new index replaces the bad one.
    WriteOutcome out = write_skills_to_folder({hit("n", "new")}, f, "q", metrics);
    EXPECT_TRUE(out.removed.empty()) << c.name;
    EXPECT_TRUE(stdfs::exists(f / "managed" / "SKILL.md")) << c.name;  // no longer managed, not removed
    EXPECT_EQ(Value::parse(vtest::read_file(get_index_path(f)))["skills"], Value::parse(R"({"n": "new"})")) << c.name;
  }
}

// Making the index path a directory forces a read error. The warning must carry the OS error text
// and the path.
TEST_F(SkillsFolderTest, IndexThatIsADirectoryWarnsWithTheOsError) {
  stdfs::create_directories(get_index_path(folder()));
  LogCapture log("velmaris.core");
  EXPECT_EQ(load_skill_index(folder()), Value::parse(R"({"skills": {}})"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message,
            "Failed to load skill index: [Errno 21] Is a directory: '" + get_index_path(folder()).string() + "'");
}

// "mine" was never listed, so clear leaves it alone. The saved index has exactly three members,
// with no last_query and no metrics, and `created` keeps only the protected folder.
TEST_F(SkillsFolderTest, ClearKeepsProtectedAndWritesSkillsAndLastSyncOnly) {
  seed_index(Value::parse(R"({"a": "one", "b": "two"})"));
  tmp_.write("skills/two/.protected", "");
  tmp_.write("skills/mine/SKILL.md", "user's own");
  ClearOutcome out = clear_velmaris_skills(folder());
  EXPECT_EQ(out.removed, strings({"one"}));
  EXPECT_EQ(out.protected_, strings({"two"}));
  EXPECT_FALSE(stdfs::exists(folder() / "one"));
  EXPECT_TRUE(stdfs::exists(folder() / "two" / "SKILL.md"));
  EXPECT_TRUE(stdfs::exists(folder() / "mine" / "SKILL.md"));
  Value idx = index();
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx["skills"], Value::parse(R"({"b": "two"})"));
  EXPECT_EQ(idx[kCreatedMember], Value::parse(R"(["two"])"));
  EXPECT_TRUE(idx["last_sync"].is_string());

  Value listed = list_active_skills(folder());
  // Clearing dropped last_query from the index, so list_active_skills reports it as null.
  EXPECT_EQ(listed["last_query"], nullptr);
  EXPECT_EQ(listed["skills"], Value::parse(R"({"b": "two"})"));
  EXPECT_EQ(listed["folder"], folder().string());
}

// Clear on a folder that does not exist still saves an index with an empty `skills`. Only a prefix
// is compared because last_sync differs on each run.
TEST_F(SkillsFolderTest, ClearOnEmptyIndexWritesEmptySkills) {
  ClearOutcome out = clear_velmaris_skills(folder());
  EXPECT_TRUE(out.removed.empty());
  const std::string prefix = "{\n  \"skills\": {},\n  \"last_sync\": \"20";
  EXPECT_EQ(vtest::read_file(get_index_path(folder())).substr(0, prefix.size()), prefix);
}

// Listing a missing folder creates it. The single-line dumps form must show both last_query and
// last_sync as null.
TEST_F(SkillsFolderTest, ListActiveCreatesFolderAndShowsNulls) {
  Value listed = list_active_skills(folder());
  EXPECT_TRUE(stdfs::is_directory(folder()));
  EXPECT_EQ(json::dumps(listed), "{\"skills\": {}, \"last_query\": null, \"last_sync\": null, \"folder\": \"" +
                                     folder().string() + "\"}");
}

// The cases run in order, and the second depends on the first: protecting "managed" again reports
// already_protected. Protection works on the user's own folder as well as on managed ones.
TEST_F(SkillsFolderTest, ProtectedListAndProtectionResults) {
  seed_index(Value::parse(R"({"m": "managed"})"));
  tmp_.write("skills/zeta-mine/SKILL.md", "x");
  tmp_.write("skills/plain/SKILL.md", "x");
  tmp_.write("skills/loose-file", "x");

  struct Case {
    const char* name;
    const char* skill;
    ProtectOutcome expected;
  };
  const Case cases[] = {
      {"protect a managed skill", "managed", ProtectOutcome::protected_now},
      {"protect again", "managed", ProtectOutcome::already_protected},
      {"protect the user's own skill", "zeta-mine", ProtectOutcome::protected_now},
      {"protect a missing folder", "nope", ProtectOutcome::no_folder},
      {"protect a plain file", "loose-file", ProtectOutcome::no_folder},
      {"protect outside the folder", "..", ProtectOutcome::no_folder},
  };
  for (const Case& c : cases) EXPECT_EQ(protect_folder(folder(), c.skill), c.expected) << c.name;
  // unprotect_folder reports false both for a real folder without a marker and for a name that is
  // a path.
  EXPECT_FALSE(unprotect_folder(folder(), "plain"));              // no marker
  EXPECT_FALSE(unprotect_folder(folder(), "../skills/managed"));  // a path, not a folder name
  EXPECT_EQ(vtest::read_file(folder() / "managed" / ".protected"), "");
  // protected_folders is sorted and lists only directories with a marker. The loose file and
  // "plain" are left out.
  EXPECT_EQ(protected_folders(folder()), strings({"managed", "zeta-mine"}));
  EXPECT_TRUE(unprotect_folder(folder(), "zeta-mine"));
  EXPECT_EQ(protected_folders(folder()), strings({"managed"}));
}

// The server loader takes the index file's path, not the folder's. A missing file reads as empty,
// and text that cannot be parsed throws instead of warning.
TEST_F(SkillsFolderTest, ServerSideIndexPair) {
  const stdfs::path server_folder = tmp_.path() / "server" / "skills";
  const stdfs::path path = server_folder / VELMARIS_INDEX_NAME;
  EXPECT_EQ(_load_skill_index(path), Value::parse(R"({"skills": {}})"));
  skills_folder::save_index(skills_folder::open_folder(server_folder),
                            Value::parse(R"({"skills": {"a": "b"}, "last_query": "\u00fc"})"));
  EXPECT_EQ(vtest::read_file(path), "{\n  \"skills\": {\n    \"a\": \"b\"\n  },\n  \"last_query\": \"\\u00fc\"\n}");
  EXPECT_EQ(_load_skill_index(path)["skills"]["a"], "b");
  tmp_.write("server/skills/.velmaris-index.json", "{broken");
  EXPECT_THROW(_load_skill_index(path), FileError);
}

// Two threads each run 15 syncs of 4 hits, with names cycling through 6 values under their prefix.
// Each sync replaces the whole managed set, so at the end the index must hold exactly one sync's 4
// folders and the disk must hold the same folders. For example, thread a's round 14 gives (14+i)%6
// = 2..5, which is a2 to a5.
TEST_F(SkillsFolderTest, ConcurrentWritersLeaveFolderAndIndexConsistent) {
  auto run = [&](const char* prefix) {
    for (int round = 0; round < 15; ++round) {
      std::vector<Value> hits;
      for (int i = 0; i < 4; ++i) {
        const std::string name = std::string(prefix) + std::to_string((round + i) % 6);
        hits.push_back(hit(name.c_str(), name.c_str()));
      }
      SyncMetrics metrics;
      write_skills_to_folder(hits, folder(), prefix, metrics);
    }
  };
  stdfs::create_directories(folder());
  std::thread a(run, "a");
  std::thread b(run, "b");
  a.join();
  b.join();
  std::set<std::string> indexed;
  const Value final_index = index();
  for (const auto& [key, name] : final_index["skills"].items()) indexed.insert(name.get<std::string>());
  std::set<std::string> on_disk;
  // Only directories are counted; the index and lock files sit beside the skill folders.
  for (const auto& entry : stdfs::directory_iterator(folder())) {
    if (entry.is_directory()) on_disk.insert(entry.path().filename().string());
  }
  EXPECT_EQ(indexed.size(), 4u);
  EXPECT_EQ(on_disk, indexed);
}

// Links planted in a project never redirect a write or a deletion: their targets stay as
// they were, and a folder or SKILL.md that is a link is left alone.
TEST_F(SkillsFolderTest, PlantedSymbolicLinksAreNeverFollowed) {
  const std::string outside_text = "the user's own file";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& outside)> plant;
    std::vector<std::string> written;  // skills of the sync {pdf, fresh} that get a SKILL.md
  };
  const Case cases[] = {
      {"SKILL.md of a hit is a link",
       [&](const stdfs::path& outside) {
         stdfs::remove(folder() / "pdf" / "SKILL.md");
         stdfs::create_symlink(outside / "file", folder() / "pdf" / "SKILL.md");
       },
       {"fresh"}},
      {"folder of a hit is a link",
       [&](const stdfs::path& outside) {
         stdfs::remove_all(folder() / "pdf");
         stdfs::create_symlink(outside, folder() / "pdf");
       },
       {"fresh"}},
      {"folder of a stale entry is a link",
       [&](const stdfs::path& outside) {
         stdfs::remove_all(folder() / "stale");
         stdfs::create_symlink(outside, folder() / "stale");
       },
       {"pdf", "fresh"}},
      {"SKILL.md of a stale entry is a link",
       [&](const stdfs::path& outside) {
         stdfs::remove(folder() / "stale" / "SKILL.md");
         stdfs::create_symlink(outside / "SKILL.md", folder() / "stale" / "SKILL.md");
       },
       {"pdf", "fresh"}},
      // The index is not read, so no folder counts as one a sync created: pdf stays as it is.
      {"index is a link", [&](const stdfs::path& outside) {
         stdfs::remove(get_index_path(folder()));
         stdfs::create_symlink(outside / "file", get_index_path(folder()));
       },
       {"fresh"}},
      {".protected of a stale entry is a link",
       [&](const stdfs::path& outside) { stdfs::create_symlink(outside / "file", folder() / "stale" / ".protected"); },
       {"pdf", "fresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The TempDir object is reused across cases, so its whole tree is removed and recreated to
    // start each case from nothing.
    stdfs::remove_all(tmp_.path());
    stdfs::create_directories(tmp_.path());
    const stdfs::path outside = tmp_.path() / "outside";
    tmp_.write("outside/file", outside_text);
    tmp_.write("outside/SKILL.md", outside_text);
    seed_index(Value::parse(R"({"s": "stale", "p": "pdf"})"));
    c.plant(outside);

    SyncMetrics metrics;
    WriteOutcome out = write_skills_to_folder({hit("p", "pdf"), hit("f", "fresh")}, folder(), "q", metrics);
    // Neither file outside the folder may change, whichever link was planted.
    EXPECT_EQ(vtest::read_file(outside / "file"), outside_text);
    EXPECT_EQ(vtest::read_file(outside / "SKILL.md"), outside_text);
    EXPECT_EQ(out.synced_names, c.written);
    for (const std::string& name : c.written) {
      EXPECT_EQ(vtest::read_file(folder() / name / "SKILL.md"), skill_to_markdown(hit(name == "pdf" ? "p" : "f", name.c_str())));
    }
    Value skills = index()["skills"];
    // Every written hit and every kept protected entry has one index entry. This holds whether or
    // not the stale entry ended up counted as protected.
    EXPECT_EQ(skills.size(), c.written.size() + out.protected_.size());
    // symlink_status does not follow links. This shows the saved index is a regular file even in
    // the case where a link stood there before.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(get_index_path(folder()))));
  }
}

// A lock file that is a link makes both operations throw before any write: alpha is never created
// and the link's target keeps its text.
TEST_F(SkillsFolderTest, LinkedLockFileFailsTheSyncWithoutTouchingItsTarget) {
  tmp_.write("outside", "keep");
  stdfs::create_directories(folder());
  stdfs::create_symlink(tmp_.path() / "outside", folder() / kLockName);
  SyncMetrics metrics;
  EXPECT_THROW(write_skills_to_folder({hit("a", "alpha")}, folder(), "q", metrics), FileError);
  EXPECT_THROW(clear_velmaris_skills(folder()), FileError);
  EXPECT_EQ(vtest::read_file(tmp_.path() / "outside"), "keep");
  EXPECT_FALSE(stdfs::exists(folder() / "alpha"));
}

// A linked directory is no skill folder, so no marker lands in its target. protected_folders gives
// an empty list rather than nullopt, because the skills folder exists.
TEST_F(SkillsFolderTest, ProtectionThroughLinksIsRefused) {
  tmp_.write("outside/SKILL.md", "x");
  stdfs::create_directories(folder());
  stdfs::create_symlink(tmp_.path() / "outside", folder() / "linked");
  EXPECT_EQ(protect_folder(folder(), "linked"), ProtectOutcome::no_folder);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside" / ".protected"));
  EXPECT_EQ(protected_folders(folder()), std::vector<std::string>{});
}

// A sync killed part-way leaves temporary files and folders that its index does not list
// as done; the next operation on the folder removes them.
TEST_F(SkillsFolderTest, InterruptedSyncIsHealedByTheNext) {
  seed_index(Value::parse(R"({"a": "alpha", "w": "written-before-kill"})"));
  tmp_.write("skills/alpha/.SKILL.md.tmp-abc123", "half");
  tmp_.write("skills/..velmaris-index.json.tmp-xyz789", "half");
  tmp_.write("skills/.velmaris-index.lock", "in progress\n");
  tmp_.write("skills/mine/.SKILL.md.tmp-users", "a user's file that only looks like ours");

  SyncMetrics metrics;
  WriteOutcome out = write_skills_to_folder({hit("a", "alpha")}, folder(), "q", metrics);
  EXPECT_EQ(out.removed, strings({"written-before-kill"}));
  EXPECT_FALSE(stdfs::exists(folder() / "alpha" / ".SKILL.md.tmp-abc123"));
  EXPECT_FALSE(stdfs::exists(folder() / "..velmaris-index.json.tmp-xyz789"));
  EXPECT_FALSE(stdfs::exists(folder() / "written-before-kill"));
  // The look-alike temporary file sits in a folder no index lists, so it stays.
  EXPECT_TRUE(stdfs::exists(folder() / "mine" / ".SKILL.md.tmp-users"));  // not managed
  // The lock file itself stays, but its content is emptied once the operation is done.
  EXPECT_EQ(vtest::read_file(folder() / kLockName), "");                                 // done
}

TEST_F(SkillsFolderTest, OversizedIndexCountsAsUnreadableAndLongQueriesAreCut) {
  stdfs::create_directories(folder());
  // The pad is 5u << 20 bytes, 5 MiB, which the loader rejects as too large.
  tmp_.write("skills/.velmaris-index.json", "{\"skills\": {}, \"pad\": \"" + std::string(5u << 20, 'x') + "\"}");
  LogCapture log("velmaris.core");
  EXPECT_EQ(load_skill_index(folder()), Value::parse(R"({"skills": {}})"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].message.find("File too large"), std::string::npos) << log.lines()[0].message;

  std::string many = "{\"skills\": {";
  // The loop runs from 0 to 10000 inclusive, giving 10001 keys, one more than the limit in the
  // message.
  for (int i = 0; i <= 10000; ++i) many += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": \"a\"";
  tmp_.write("skills/.velmaris-index.json", many + "}}");
  EXPECT_EQ(load_skill_index(folder()), Value::parse(R"({"skills": {}})"));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1].message, "Failed to load skill index: the index holds more than 10000 keys");

  // Deep nesting in a few dozen kilobytes: unreadable, and never written back.
  tmp_.write("skills/.velmaris-index.json",
             "{\"skills\": {}, \"x\": " + std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_EQ(load_skill_index(folder()), Value::parse(R"({"skills": {}})"));
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[2].message, "Failed to load skill index: the index is nested deeper than 64 levels");

  SyncMetrics metrics;
  // 9999 'q' plus two two-byte characters. The stored query is 9999 'q' and one é: 10000
  // characters and 10001 bytes, so the cut falls between whole characters.
  const std::string query = std::string(9999, 'q') + "\u00e9\u00e9";
  write_skills_to_folder({hit("a", "alpha")}, folder(), query, metrics);
  EXPECT_EQ(index()["last_query"], std::string(9999, 'q') + "\u00e9");
}

// The server side's sync: hits written first (only those with a usable folder name), then the
// stale entries of the old index in its order, each case of the delete phase present once.
TEST_F(SkillsFolderTest, ServerSyncWritesThenRemovesStale) {
  // One seeded entry per delete case. keep and prot-hit are protected, mixed holds a user file,
  // vanished is missing, and shared is stale under its old key but written again under a new key.
  seed_index(Value::parse(R"({"s-keep": "keep", "s-gone": "gone", "s-mixed": "mixed", "s-vanished": "vanished",
                              "s-shared": "shared", "s-prot-hit": "prot-hit"})"));
  tmp_.write("skills/keep/.protected", "");
  tmp_.write("skills/prot-hit/.protected", "");
  tmp_.write("skills/mixed/notes.md", "mine");
  stdfs::remove_all(folder() / "vanished");
  Value untitled = hit(nullptr, "gamma");
  untitled["title"] = nullptr;
  // Of the eight hits, "../evil" and the null name are skipped. The last hit reuses key n1 and
  // folder alpha, so six files are written.
  const std::vector<Value> hits = {hit("n1", "alpha"),          hit(nullptr, "beta"),      untitled,
                                   hit("s-prot-hit", "prot-hit"), hit("new-shared", "shared"),
                                   hit("x", "../evil"),         hit("y", nullptr),         hit("n1", "alpha", "again")};
  std::int64_t bytes = 0;
  // Expected bytes are the rendered sizes of the six written hits: indexes 0 to 4, and 7.
  for (std::size_t i = 0; i < 5; ++i) bytes += static_cast<std::int64_t>(_skill_to_markdown(hits[i]).size());
  bytes += static_cast<std::int64_t>(_skill_to_markdown(hits[7]).size());

  auto held = SkillsFolderLock::try_lock(folder());
  ASSERT_TRUE(held);
  ServerSyncMetrics metrics;
  const ServerSyncOutcome out = server_sync_skills(*held, hits, "my query", metrics);
  // The lock is released once the sync returns; the checks that follow only read files.
  held.reset();

  // Both alpha writes appear in synced and synced_names, but the index holds key n1 only once.
  EXPECT_EQ(out.synced, strings({"alpha: T", "beta: T", "gamma: None", "prot-hit: T", "shared: T", "alpha: again"}));
  // The folder of each synced skill, which the scan after the sync is handed.
  EXPECT_EQ(out.synced_names, strings({"alpha", "beta", "gamma", "prot-hit", "shared", "alpha"}));
  // "shared" is reported as removed, but its file is not deleted: it was written in this run. That
  // is why files_deleted counts only gone's and mixed's SKILL.md.
  EXPECT_EQ(out.removed, strings({"gone", "mixed", "vanished", "shared"}));
  EXPECT_EQ(out.protected_, strings({"keep"}));
  const Value idx = index();
  EXPECT_EQ(json::dumps(idx["skills"]), R"({"n1": "alpha", "beta": "beta", "gamma": "gamma", "s-prot-hit": "prot-hit", )"
                                        R"("new-shared": "shared", "s-keep": "keep"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : idx.items()) keys.push_back(key);
  EXPECT_EQ(keys, strings({"skills", "last_query", "last_sync", "metrics", "created"}));
  // `created` names each folder once. alpha is written twice but listed once, and the kept folder
  // is listed after the hits.
  EXPECT_EQ(json::dumps(idx["created"]), R"(["alpha", "beta", "gamma", "prot-hit", "shared", "keep"])");
  EXPECT_EQ(idx["last_query"], "my query");
  EXPECT_EQ(idx["metrics"]["total_time_ms"], 0.0);
  EXPECT_EQ(idx["metrics"]["files_written"], 6);

  EXPECT_EQ(metrics.files_written, 6);
  EXPECT_EQ(metrics.total_bytes_written, bytes);
  EXPECT_EQ(metrics.files_deleted, 2);
  EXPECT_EQ(metrics.total_bytes_deleted, static_cast<std::int64_t>(std::string("old s-gone").size() +
                                                                   std::string("old s-mixed").size()));
  EXPECT_FALSE(stdfs::exists(folder() / "gone"));
  EXPECT_FALSE(stdfs::exists(folder() / "mixed" / "SKILL.md"));
  EXPECT_EQ(vtest::read_file(folder() / "mixed" / "notes.md"), "mine");
  EXPECT_EQ(vtest::read_file(folder() / "keep" / "SKILL.md"), "old s-keep");
  // The folder another id left behind now holds the new skill, which stays.
  EXPECT_EQ(vtest::read_file(folder() / "shared" / "SKILL.md"), _skill_to_markdown(hits[4]));
  // Protection guards against removal only.
  EXPECT_EQ(vtest::read_file(folder() / "prot-hit" / "SKILL.md"), _skill_to_markdown(hits[3]));
  EXPECT_TRUE(stdfs::exists(folder() / "prot-hit" / ".protected"));
  EXPECT_EQ(vtest::read_file(folder() / "alpha" / "SKILL.md"), _skill_to_markdown(hits[7]));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "evil"));
}

// Each text is one the prompt side reads as empty. The server side refuses all three, and the
// folder and the index text stay exactly as they were.
TEST_F(SkillsFolderTest, ServerSideRefusesAnIndexItCannotReadAndChangesNothing) {
  const char* bad[] = {"{broken", "[1, 2]", R"({"skills": ["a"]})"};
  for (const char* text : bad) {
    // Each round seeds again and then overwrites the index with the bad text, so "a" is a real
    // managed folder with a known file.
    seed_index(Value::parse(R"({"a": "a"})"));
    tmp_.write("skills/.velmaris-index.json", text);
    auto held = SkillsFolderLock::try_lock(folder());
    ASSERT_TRUE(held);
    ServerSyncMetrics metrics;
    EXPECT_THROW(server_sync_skills(*held, {hit("b", "b")}, "q", metrics), FileError) << text;
    EXPECT_THROW(server_clear_skills(*held), FileError) << text;
    EXPECT_THROW(_load_skill_index(folder() / VELMARIS_INDEX_NAME), FileError) << text;
    EXPECT_EQ(vtest::read_file(folder() / VELMARIS_INDEX_NAME), text);
    EXPECT_EQ(vtest::read_file(folder() / "a" / "SKILL.md"), "old a");
    EXPECT_FALSE(stdfs::exists(folder() / "b")) << text;
  }
}

// Writes come before removals on this side, so when "blocker" fails, "s-old" has not been touched.
// The saved index lists the written "a" first and keeps "s-old", so a later sync can still clean
// it up.
TEST_F(SkillsFolderTest, ServerSyncFailingPartWayLeavesAnIndexThatAgreesWithTheDisk) {
  seed_index(Value::parse(R"({"s-old": "old"})"));
  tmp_.write("skills/blocker", "a file where a folder should go");
  auto held = SkillsFolderLock::try_lock(folder());
  ServerSyncMetrics metrics;
  EXPECT_THROW(server_sync_skills(*held, {hit("a", "alpha"), hit("b", "blocker")}, "q", metrics), FileError);
  EXPECT_EQ(metrics.files_written, 1);
  EXPECT_TRUE(stdfs::exists(folder() / "alpha" / "SKILL.md"));
  EXPECT_EQ(json::dumps(index()["skills"]), R"({"a": "alpha", "s-old": "old"})");
}

// "gone-already" is missing on disk but is still reported as removed and dropped from the index.
// The cleared index has last_sync but no last_query.
TEST_F(SkillsFolderTest, ServerClearKeepsProtectedAndDropsTheQuery) {
  seed_index(Value::parse(R"({"1": "plain", "2": "guarded", "3": "gone-already"})"));
  tmp_.write("skills/guarded/.protected", "");
  stdfs::remove_all(folder() / "gone-already");
  auto held = SkillsFolderLock::try_lock(folder());
  const ClearOutcome out = server_clear_skills(*held);
  EXPECT_EQ(out.removed, strings({"plain", "gone-already"}));
  EXPECT_EQ(out.protected_, strings({"guarded"}));
  EXPECT_FALSE(stdfs::exists(folder() / "plain"));
  const Value idx = index();
  EXPECT_EQ(json::dumps(idx["skills"]), R"({"2": "guarded"})");
  EXPECT_FALSE(idx.contains("last_query"));
  EXPECT_TRUE(idx.contains("last_sync"));
}

TEST_F(SkillsFolderTest, ServerLockIsRefusedWhileAnotherOperationHoldsIt) {
  stdfs::create_directories(folder());
  {
    // A lock taken directly on the lock file with no wait stands in for another operation. While
    // it is held, try_lock gives null instead of blocking.
    std::optional<fsutil::FileLock> other =
        fsutil::FileLock::acquire(folder() / kLockName, std::chrono::milliseconds(0));
    ASSERT_TRUE(other);
    EXPECT_EQ(SkillsFolderLock::try_lock(folder()), nullptr);
  }
  auto held = SkillsFolderLock::try_lock(folder());
  ASSERT_TRUE(held);
  // A second try_lock from the same process is refused too while the first lock is alive.
  EXPECT_EQ(SkillsFolderLock::try_lock(folder()), nullptr);
  // The hook side waits for the same lock.
  SyncMetrics metrics;
  std::thread hook([&] { write_skills_to_folder({hit("h", "hooked")}, folder(), "p", metrics); });
  // After 100 ms the hook thread has written nothing, because it is waiting for the lock.
  // Releasing the lock lets it finish, and join waits for that write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stdfs::exists(folder() / "hooked"));
  held.reset();
  hook.join();
  EXPECT_TRUE(stdfs::exists(folder() / "hooked" / "SKILL.md"));
}

TEST_F(SkillsFolderTest, MarkerWorkOnNamesThatAreNoSkillFolder) {
  stdfs::create_directories(folder() / "real");
  tmp_.write("skills/plain-file", "x");
  tmp_.write("outside/.keep", "");
  stdfs::create_directory_symlink(tmp_.path() / "outside", folder() / "linked");
  // "real/" is refused even though "real" exists, because the trailing slash breaks the folder
  // rule. ".." would point at the temp root, where no marker may appear.
  for (const char* name : {"", ".", "..", "a/b", "real/", "missing", "plain-file", "linked"}) {
    EXPECT_EQ(protect_folder(folder(), name), ProtectOutcome::no_folder) << name;
    EXPECT_FALSE(unprotect_folder(folder(), name)) << name;
  }
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside" / ".protected"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / ".protected"));
  EXPECT_EQ(protect_folder(folder(), "real"), ProtectOutcome::protected_now);
  EXPECT_EQ(protect_folder(folder(), "real"), ProtectOutcome::already_protected);
  EXPECT_EQ(protected_folders(folder()), std::optional(strings({"real"})));
  EXPECT_TRUE(unprotect_folder(folder(), "real"));
  // Unprotecting a second time reports false, because the marker is already gone.
  EXPECT_FALSE(unprotect_folder(folder(), "real"));
  // protected_folders on a missing folder gives nullopt and does not create the folder.
  EXPECT_EQ(protected_folders(tmp_.path() / "nowhere"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "nowhere"));
}


// The four operations that change the folder, run the same way on either side.
enum class Side { hook, server };

// The two lists that both sides' outcomes share, so one test body can check either side.
struct Synced {
  std::vector<std::string> synced;
  std::vector<std::string> removed;
};

// The hook side waits for the lock inside write_skills_to_folder. The server side only tries once,
// and throws when the lock is held rather than waiting.
Synced sync_on(Side side, const stdfs::path& folder, const std::vector<Value>& hits) {
  if (side == Side::hook) {
    SyncMetrics metrics;
    WriteOutcome out = write_skills_to_folder(hits, folder, "q", metrics);
    return {out.synced, out.removed};
  }
  auto held = SkillsFolderLock::try_lock(folder);
  if (!held) throw FileError("locked");
  ServerSyncMetrics metrics;
  ServerSyncOutcome out = server_sync_skills(*held, hits, "q", metrics);
  return {out.synced, out.removed};
}

// Same split as sync_on, for the two clear operations.
ClearOutcome clear_on(Side side, const stdfs::path& folder) {
  if (side == Side::hook) return clear_velmaris_skills(folder);
  auto held = SkillsFolderLock::try_lock(folder);
  if (!held) throw FileError("locked");
  return server_clear_skills(*held);
}

// A skill the user made in the skills folder is theirs: a graph skill of the same name is not
// written over it, the index never lists it, and no later sync or clear deletes it.
TEST_F(SkillsFolderTest, AFolderNoSyncCreatedIsNeverWrittenIndexedOrRemoved) {
  // The folder is wiped for each side, so the server run does not see the hook run's index.
  for (const Side side : {Side::hook, Side::server}) {
    SCOPED_TRACE(side == Side::hook ? "hook" : "server");
    stdfs::remove_all(folder());
    tmp_.write("skills/git-commit-messages/SKILL.md", "my own way of writing commits\n");
    tmp_.write("skills/git-commit-messages/examples.md", "mine too\n");
    LogCapture log("velmaris.core");
    // The user's "git-commit-messages" is skipped with a debug line, so only "fresh" is synced and
    // indexed.
    EXPECT_EQ(sync_on(side, folder(), {hit("g", "git-commit-messages"), hit("f", "fresh")}).synced,
              strings({"fresh: T"}));
    EXPECT_EQ(vtest::read_file(folder() / "git-commit-messages" / "SKILL.md"), "my own way of writing commits\n");
    EXPECT_EQ(index()["skills"], Value::parse(R"({"f": "fresh"})"));
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                        LogLine{vlog::Level::debug,
                                "Leaving git-commit-messages alone: no sync created that folder"}),
              log.lines().end());

    // The next sync removes what it wrote, never the user's folder; nor does a clear.
    EXPECT_EQ(sync_on(side, folder(), {hit("o", "other")}).removed, strings({"fresh"}));
    EXPECT_FALSE(stdfs::exists(folder() / "fresh"));
    sync_on(side, folder(), {hit("g", "git-commit-messages")});
    clear_on(side, folder());
    EXPECT_EQ(vtest::read_file(folder() / "git-commit-messages" / "SKILL.md"), "my own way of writing commits\n");
    EXPECT_EQ(vtest::read_file(folder() / "git-commit-messages" / "examples.md"), "mine too\n");
    EXPECT_FALSE(stdfs::exists(folder() / "other"));
  }
}

// An index that an earlier version wrote may list a user's folder that a sync adopted. Where
// the folder's SKILL.md changed after that index was saved, no sync wrote it: the folder is
// the user's and leaves the index untouched. The other entries are managed as before.
TEST_F(SkillsFolderTest, AnEarlierVersionsIndexIsHealed) {
  // Runs a sync and a clear on each side. Every run starts from an index without `created`, which
  // stands for an earlier version's index.
  for (const Side side : {Side::hook, Side::server}) {
    for (const bool clearing : {false, true}) {
      SCOPED_TRACE(std::string(side == Side::hook ? "hook" : "server") + (clearing ? " clear" : " sync"));
      stdfs::remove_all(folder());
      tmp_.write("skills/synced/SKILL.md", "written by a sync");
      tmp_.write("skills/adopted/SKILL.md", "the user's own, restored after the sync");
      tmp_.write("skills/stale-adopted/SKILL.md", "the user's own too");
      tmp_.write("skills/.velmaris-index.json",
                 R"({"skills": {"s": "synced", "a": "adopted", "x": "stale-adopted"}, "last_query": "q"})");
      // The SKILL.md times are set around the index's own write time: "synced" one second before,
      // so it stays trusted, and both adopted folders five seconds after, so they count as the
      // user's.
      const auto saved = stdfs::last_write_time(get_index_path(folder()));
      stdfs::last_write_time(folder() / "synced" / "SKILL.md", saved - std::chrono::seconds(1));
      stdfs::last_write_time(folder() / "adopted" / "SKILL.md", saved + std::chrono::seconds(5));
      stdfs::last_write_time(folder() / "stale-adopted" / "SKILL.md", saved + std::chrono::seconds(5));

      std::vector<std::string> removed;
      if (clearing) {
        removed = clear_on(side, folder()).removed;
      } else {
        // The hit for "adopted" is skipped because its folder exists and is not managed. Only
        // "new" is written.
        const Synced out = sync_on(side, folder(), {hit("a", "adopted"), hit("n", "new")});
        EXPECT_EQ(out.synced, strings({"new: T"}));
        removed = out.removed;
      }
      EXPECT_FALSE(stdfs::exists(folder() / "synced"));
      EXPECT_EQ(vtest::read_file(folder() / "adopted" / "SKILL.md"), "the user's own, restored after the sync");
      EXPECT_EQ(vtest::read_file(folder() / "stale-adopted" / "SKILL.md"), "the user's own too");
      // Neither adopted folder is deleted or listed again; "synced" is the only entry removed, in
      // both the sync and the clear.
      EXPECT_EQ(index()["skills"], clearing ? Value::object() : Value::parse(R"({"n": "new"})"));
      EXPECT_EQ(removed, strings({"synced"}));
    }
  }
}

}  // namespace
}  // namespace velmaris::core
