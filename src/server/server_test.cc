// Unit tables of the server spine, the Cypher tools' pure operations and the skill folder
// tools' and the semantic index tools' texts.
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/tokenizer/tokenizer.h"
#include "src/config/testing.h"
#include "src/embedding/embedding.h"
#include "src/server/cypher_tools.h"
#include "src/server/server.h"
#include "src/server/semantic_tools.h"
#include "src/server/skill_tools.h"

namespace velmaris::server {
namespace {

using json::Value;

// One query for each case, and whether is_write_query must flag it.
struct WriteCase {
  const char* name;
  const char* query;
  bool write;
};

// Write words count only as whole words, and letters and digits of every script are word
// characters. A dotted property such as n.set, or a word inside a string literal or comment, still
// counts. settings, created_at, set1 and éset do not count. Dashes, no-break spaces, combining
// marks, connector punctuation and ill-formed bytes all act as boundaries, and the long s folds to
// s.
TEST(IsWriteQuery, Table) {
  const WriteCase cases[] = {
      {"plain_match", "MATCH (n) RETURN n", false},
      {"create", "CREATE (n:Skill {name: 'x'})", true},
      {"merge_lower_case", "merge (n:Skill {name: 'x'})", true},
      {"mixed_case_set", "MATCH (n) SeT n.x = 1", true},
      {"detach_delete", "MATCH (n) DETACH DELETE n", true},
      {"remove", "MATCH (n) REMOVE n.x", true},
      {"insert", "INSERT (n)", true},
      {"add", "ADD x", true},
      {"set_in_string_literal", "MATCH (n) WHERE n.status = 'set' RETURN n", true},
      {"set_in_comment", "MATCH (n) RETURN n // set", true},
      {"dotted_property", "MATCH (n) RETURN n.set", true},
      {"settings_property", "MATCH (n) RETURN n.settings", false},
      {"created_at_property", "MATCH (n) RETURN n.created_at", false},
      {"underscore_joined", "MATCH (n) RETURN n.to_delete", false},
      {"digit_joined", "MATCH (n) RETURN set1", false},
      {"procedure_labels", "CALL db.labels()", false},
      {"drop_index_only", "DROP INDEX skill_name", false},
      {"create_index", "CREATE INDEX skill_name FOR (n:Skill) ON (n.name)", true},
      {"dotted_create_procedure", "CALL apoc.create.node(['Skill'], {})", true},
      {"empty", "", false},
      {"word_at_end", "RETURN 1 AS delete", true},
      {"newline_bounded", "MATCH (n)\nSET\nn.x = 1", true},
      // Unicode: letters and digits of every script are word characters.
      {"accented_letter_before", "RETURN éset", false},
      {"accented_letter_after", "RETURN setä", false},
      {"accented_inside", "CRÉATE (n)", false},
      {"cjk_before", "RETURN n.名字set", false},
      {"bengali_digit_before", "RETURN ১set", false},
      {"arabic_indic_digit_before", "RETURN ٣set", false},
      {"roman_numeral_before", "RETURN Ⅻset", false},
      {"superscript_digit_after", "RETURN set²", false},
      {"em_dash_bounded", "RETURN —set—", true},
      {"no_break_space_bounded", "RETURN set\u00a0x", true},
      {"combining_mark_after", "RETURN set\u0301", true},
      {"connector_punctuation_after", "RETURN delete\u203fx", true},
      {"long_s_folds_to_s", "\u017fet n.x = 1", true},
      {"cyrillic_word", "СОЗДАТЬ (n)", false},
      {"ill_formed_utf8_bounded", "\xff" "create\xfe", true},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(is_write_query(c.query), c.write) << c.name;
  }
}

// Builds the list 0, 1, …, n-1 of int64 values, used to hit the length thresholds.
bolt::List numbers(int n) {
  bolt::List out;
  for (int i = 0; i < n; ++i) out.emplace_back(static_cast<std::int64_t>(i));
  return out;
}

struct SanitizeCase {
  const char* name;
  bolt::Value input;
  bolt::Value expected;
};

// The default limit is 128. A list of that length or more is removed from its map or list, and
// becomes null when it is the top value. Nulls are removed from lists but stay as map values. A
// node becomes its sanitised properties, and a relationship without a node index becomes [{},
// type, {}].
TEST(ValueSanitize, Table) {
  bolt::Node node;
  node.id = 1;
  node.labels = {"Skill"};
  // The 384-element embedding is dropped, so the node reads as {name: a} only.
  node.properties = {{"name", "a"}, {"embedding", numbers(384)}};
  bolt::Relationship rel;
  rel.id = 9;
  rel.start_id = 1;
  rel.end_id = 1;
  rel.type = "USES";
  rel.properties = {{"weights", numbers(200)}};
  const SanitizeCase cases[] = {
      {"list_of_127_kept", bolt::Map{{"v", numbers(127)}}, bolt::Map{{"v", numbers(127)}}},
      {"list_of_128_dropped", bolt::Map{{"v", numbers(128)}, {"k", 1}}, bolt::Map{{"k", 1}}},
      {"nulls_dropped_from_list", bolt::Map{{"v", bolt::List{1, nullptr, 2}}}, bolt::Map{{"v", bolt::List{1, 2}}}},
      {"null_map_entry_kept", bolt::Map{{"m", nullptr}}, bolt::Map{{"m", nullptr}}},
      {"nested_map_sanitised",
       bolt::Map{{"m", bolt::Map{{"v", numbers(128)}, {"x", "y"}}}},
       bolt::Map{{"m", bolt::Map{{"x", "y"}}}}},
      {"long_nested_list_dropped_from_list",
       bolt::Map{{"v", bolt::List{numbers(128), 5}}},
       bolt::Map{{"v", bolt::List{5}}}},
      {"short_nested_list_kept",
       bolt::Map{{"v", bolt::List{numbers(3)}}},
       bolt::Map{{"v", bolt::List{numbers(3)}}}},
      {"empty_map_in_list_kept", bolt::Map{{"v", bolt::List{bolt::Map{}}}}, bolt::Map{{"v", bolt::List{bolt::Map{}}}}},
      {"long_top_level_list_is_null", numbers(128), nullptr},
      {"short_top_level_list", bolt::List{nullptr, 1}, bolt::List{1}},
      {"scalar_unchanged", "text", "text"},
      {"node_as_sanitised_properties", bolt::Map{{"n", node}}, bolt::Map{{"n", bolt::Map{{"name", "a"}}}}},
      {"relationship_kept_whole",
       bolt::Map{{"r", rel}},
       bolt::Map{{"r", bolt::List{bolt::Map{}, "USES", bolt::Map{}}}}},
  };
  for (const SanitizeCase& c : cases) {
    EXPECT_EQ(value_sanitize(c.input), c.expected) << c.name;
  }
}

TEST(ValueSanitize, RelationshipKeepsLongListsInsideItsMaps) {
  bolt::Node start;
  start.id = 1;
  start.labels = {"A"};
  start.properties = {{"embedding", numbers(384)}};
  bolt::Relationship rel;
  rel.id = 9;
  rel.start_id = 1;
  rel.end_id = 1;
  rel.type = "SELF";
  bolt::GraphIndex nodes;
  bolt::Value node_value = start;
  nodes.add(node_value);
  // With a GraphIndex, the relationship's start and end maps come from the indexed node, node 1
  // for both here, and the long embedding inside them is kept.
  bolt::Value out = value_sanitize(bolt::Map{{"r", rel}}, 128, &nodes);
  EXPECT_EQ(out, (bolt::Value(bolt::Map{{"r", bolt::List{bolt::Map{{"embedding", numbers(384)}}, "SELF",
                                                          bolt::Map{{"embedding", numbers(384)}}}}})));
}

// With limit 3, a list of exactly 3 is already dropped. With limit 5, the nested 3-element list is
// short anyway and stays.
TEST(ValueSanitize, CustomLimitAppliesAtTopOnly) {
  EXPECT_EQ(value_sanitize(numbers(3), 3), bolt::Value(nullptr));
  EXPECT_EQ(value_sanitize(bolt::List{numbers(3)}, 5), bolt::Value(bolt::List{numbers(3)}));
}

struct SchemaCase {
  const char* name;
  const char* input;
  const char* expected;
};

// clean_schema drops counts, empty labels, empty property or relationship maps, and properties
// that carry only flags. A relationship keeps direction, labels and property types; one with no
// labels and only flag properties disappears entirely.
TEST(CleanSchema, Table) {
  const SchemaCase cases[] = {
      {"empty", "{}", "{}"},
      {"node_without_properties_and_labels", R"({"A": {"type": "node", "count": 3, "labels": [], "properties": {}}})",
       R"({"A": {"type": "node", "count": 3}})"},
      {"no_count", R"({"A": {"type": "node"}})", R"({"A": {"type": "node"}})"},
      {"flags_only_property_dropped",
       R"({"A": {"type": "node", "properties": {"p": {"unique": true, "existence": false}}}})",
       R"({"A": {"type": "node"}})"},
      {"indexed_and_type_kept_in_order",
       R"({"A": {"properties": {"p": {"type": "STRING", "unique": false, "indexed": true}}, "type": "node"}})",
       R"({"A": {"type": "node", "properties": {"p": {"indexed": true, "type": "STRING"}}}})"},
      {"labels_kept", R"({"R": {"type": "relationship", "count": 2, "labels": ["A", "B"]}})",
       R"({"R": {"type": "relationship", "count": 2, "labels": ["A", "B"]}})"},
      {"relationships_filtered",
       R"({"A": {"type": "node", "relationships": {
            "USES": {"count": 4, "direction": "out", "labels": ["B"], "properties": {"w": {"type": "FLOAT", "array": false}}},
            "EMPTY": {"count": 1, "labels": [], "properties": {"x": {"existence": true}}}}}})",
       R"({"A": {"type": "node", "relationships": {"USES": {"direction": "out", "labels": ["B"], "properties": {"w": {"type": "FLOAT"}}}}}})"},
      {"all_relationships_empty_dropped",
       R"({"A": {"type": "node", "relationships": {"X": {"count": 1}}}})", R"({"A": {"type": "node"}})"},
      {"empty_relationships_map", R"({"A": {"type": "node", "relationships": {}}})", R"({"A": {"type": "node"}})"},
      {"entry_order_kept", R"({"Z": {"type": "node"}, "A": {"type": "node"}})",
       R"({"Z": {"type": "node"}, "A": {"type": "node"}})"},
  };
  // Comparing dumped text rather than values makes key order part of the check. The output puts
  // type before properties and indexed before type, whatever the input order, and keeps the order
  // of the top-level entries.
  for (const SchemaCase& c : cases) {
    EXPECT_EQ(json::dumps(clean_schema(Value::parse(c.input))), json::dumps(Value::parse(c.expected))) << c.name;
  }
}

// An entry without a type is an error, not something to skip.
TEST(CleanSchema, EntryWithoutTypeFails) {
  EXPECT_THROW(clean_schema(Value::parse(R"({"A": {"count": 1}})")), std::runtime_error);
}

// A lone "-" already ends with a hyphen and stays as it is.
TEST(FormatNamespace, Table) {
  const std::pair<const char*, const char*> cases[] = {{"", ""}, {"prod", "prod-"}, {"prod-", "prod-"},
                                                       {"a-b", "a-b-"}, {"-", "-"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(format_namespace(in), out) << in;
}

// ".." is kept rather than resolved, and "./" becomes "." rather than empty.
TEST(NormalizedPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {".claude/skills", ".claude/skills"}, {".claude//skills/", ".claude/skills"},
      {"./a/./b", "a/b"}, {"/tmp//x/", "/tmp/x"}, {".", "."}, {"./", "."}, {"../up", "../up"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalized_path(in).string(), out) << in;
}

// Values with no JSON form take a text form. Date{0} is day zero, 1970-01-01, and bytes print in
// b'...' notation with escapes. NaN stays a bare NaN token and 1.0 keeps its decimal point.
// Non-ASCII characters are escaped, the emoji as a surrogate pair.
TEST(TextForm, ValuesWithoutJsonFormBecomeText) {
  bolt::Map row{{"d", bolt::Date{0}}, {"b", bolt::Bytes{0x00, 'a', '\''}}, {"f", 1.0},
                {"n", std::numeric_limits<double>::quiet_NaN()}, {"s", "é😀"}};
  EXPECT_EQ(json::dumps(to_json_text_form(row)),
            R"({"d": "1970-01-01", "b": "b'\\x00a\\''", "f": 1.0, "n": NaN, "s": "\u00e9\ud83d\ude00"})");
}

// A limit above the text's token count returns the text unchanged. A lower limit returns a shorter
// prefix, the same cut the tokenizer makes, and an unknown model name throws.
TEST(TruncateStringToTokens, CutsAfterTheLimit) {
  const std::string text = R"([{"name": "alpha beta gamma delta"}])";
  EXPECT_EQ(truncate_string_to_tokens(text, 1000), text);
  const std::string cut = truncate_string_to_tokens(text, 3);
  EXPECT_EQ(cut, tokenizer::truncate_to_tokens(text, 3));
  EXPECT_LT(cut.size(), text.size());
  EXPECT_EQ(text.rfind(cut, 0), 0u);
  EXPECT_THROW(truncate_string_to_tokens(text, 3, "unknown-model"), std::invalid_argument);
}

TEST(CreateMcpServer, ToolNamesReadOnlyAndFolder) {
  config::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* namespace_;
    bool read_only;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"bare", "", false, {"get_neo4j_schema", "read_neo4j_cypher", "write_neo4j_cypher", "sync_skills", "search_skills", "list_active_skills", "clear_skills", "protect_skill", "unprotect_skill", "list_protected_skills", "index_skills", "semantic_search", "warmup_semantic", "install_hook", "uninstall_hook", "set_search_strategy", "get_search_strategy", "scan_skill", "improve_skill", "check_skill_remote", "check_updates"}},
      {"namespace", "prod", false,
       {"prod-get_neo4j_schema", "prod-read_neo4j_cypher", "prod-write_neo4j_cypher", "sync_skills", "search_skills", "list_active_skills", "clear_skills", "protect_skill", "unprotect_skill", "list_protected_skills", "index_skills", "semantic_search", "warmup_semantic", "install_hook", "uninstall_hook", "set_search_strategy", "get_search_strategy", "scan_skill", "improve_skill", "check_skill_remote", "check_updates"}},
      {"namespace_with_hyphen", "prod-", false,
       {"prod-get_neo4j_schema", "prod-read_neo4j_cypher", "prod-write_neo4j_cypher", "sync_skills", "search_skills", "list_active_skills", "clear_skills", "protect_skill", "unprotect_skill", "list_protected_skills", "index_skills", "semantic_search", "warmup_semantic", "install_hook", "uninstall_hook", "set_search_strategy", "get_search_strategy", "scan_skill", "improve_skill", "check_skill_remote", "check_updates"}},
      {"read_only", "", true, {"get_neo4j_schema", "read_neo4j_cypher", "sync_skills", "search_skills", "list_active_skills", "clear_skills", "protect_skill", "unprotect_skill", "list_protected_skills", "index_skills", "semantic_search", "warmup_semantic", "install_hook", "uninstall_hook", "set_search_strategy", "get_search_strategy", "scan_skill", "improve_skill", "check_skill_remote", "check_updates"}},
  };
  for (const Case& c : cases) {
    // The doubled separator and trailing slash check that normalized_path is applied before the
    // folder is created and index_path is derived.
    const std::string folder = (dir.path() / c.name / "deep//skills/").string();
    ServerOptions options;
    options.namespace_ = c.namespace_;
    options.read_only = c.read_only;
    options.config_sample_size = 250;
    options.skills_folder = folder;
    // A null driver is enough, since building the server makes no database call.
    McpServer built = create_mcp_server(nullptr, options);
    std::vector<std::string> listed;
    // The read-only case lists no write_neo4j_cypher even though create_mcp_server adds it,
    // because the tool is marked not offered.
    for (const auto& tool : built.server->tool_list()) listed.push_back(tool["name"].get<std::string>());
    EXPECT_EQ(listed, c.listed) << c.name;
    // The folder is created together with its missing parent "deep".
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / c.name / "deep" / "skills")) << c.name;
    EXPECT_EQ(built.context->index_path, dir.path() / c.name / "deep/skills/.velmaris-index.json") << c.name;
    EXPECT_EQ(built.context->writes_allowed, !c.read_only) << c.name;
    // The first listed tool is the schema tool, whose sample_size default comes from
    // config_sample_size.
    EXPECT_EQ(built.server->tool_list()[0]["inputSchema"]["properties"]["sample_size"]["default"], 250) << c.name;
  }
}

TEST(RunServer, UnknownTransportFailsAfterTheFolderIsMade) {
  config::testing::TempDir dir;
  config::testing::LogCapture log("mcp_velmaris");
  config::ServerConfig cfg;
  cfg.db_url = "bolt://127.0.0.1:1";
  cfg.transport = "HTTP";
  cfg.skills_folder = (dir.path() / "made").string();
  try {
    run_server(cfg, "test");
    ADD_FAILURE() << "an unknown transport started";
  } catch (const StartError& e) {
    EXPECT_STREQ(e.what(), "Invalid transport: HTTP | Must be either 'stdio', 'sse', or 'http'");
  }
  // The folder exists even though the start failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "made"));
  const std::vector<config::testing::LogLine> expected = {
      {vlog::Level::info, "Starting Velmaris MCP Server"},
      {vlog::Level::error, "Invalid transport: HTTP | Must be either 'stdio', 'sse', or 'http'"}};
  // On this path the expected log holds only the start line and the error.
  EXPECT_EQ(log.lines(), expected);
}

// Durations print with one decimal: 3.04 gives 3.0 and 1.26 gives 1.3. 9.95, whose double lies
// just below 9.95, gives 9.9.
TEST(SkillToolTexts, SyncReport) {
  core::ServerSyncMetrics m;
  m.neo4j_query_ms = 3.04;
  m.files_written = 2;
  m.total_bytes_written = 1534;
  m.write_time_ms = 1.26;
  m.total_time_ms = 9.95;
  const std::string metrics =
      "Metrics: query=3.0ms, write=2 files/1534B in 1.3ms, delete=0 files/0B in 0.0ms, total=9.9ms";
  struct Case {
    const char* name;
    core::ServerSyncOutcome outcome;
    std::string expected;
    // Blocked names, warned names, then the scan's failure text; an empty text means the scan did
    // not fail.
    SyncScanSummary scan = {};
  };
  const Case cases[] = {
      {"written_only", {{"a: A", "b: None"}, {}, {}, {}}, "Synced 2 skills for: q\n\nSkills:\n  - a: A\n  - b: None\n\n" + metrics},
      {"removed_and_protected",
       {{"a: A"}, {"old1", "old2"}, {"kept"}, {}},
       "Synced 1 skills for: q\n\nSkills:\n  - a: A\n\nRemoved 2 stale skills:\n  - old1\n  - old2\n\n"
       "Protected skills kept (1):\n  - kept (has .protected marker)\n\n" + metrics},
      {"protected_only",
       {{"a: A"}, {}, {"k1", "k2"}, {}},
       "Synced 1 skills for: q\n\nSkills:\n  - a: A\n\nProtected skills kept (2):\n  - k1 (has .protected marker)\n"
       "  - k2 (has .protected marker)\n\n" + metrics},
      // Every hit was left out (a planted link, a bad name): nothing written, the stale ones go.
      {"nothing_written", {{}, {"old"}, {}, {}}, "Synced 0 skills for: q\n\nSkills:\n\nRemoved 1 stale skills:\n  - old\n\n" + metrics},
      // The scan's verdicts come after the protected skills, each section only when it has names.
      {"blocked_and_warned",
       {{"a: A"}, {"old"}, {"kept"}, {}},
       "Synced 1 skills for: q\n\nSkills:\n  - a: A\n\nRemoved 1 stale skills:\n  - old\n\n"
       "Protected skills kept (1):\n  - kept (has .protected marker)\n\n"
       "Blocked by the security scan (2):\n  - bad (CRITICAL)\n  - worse (HIGH)\n\n"
       "Warned by the security scan (1):\n  - doubtful (MEDIUM)\n\n" + metrics,
       {{"bad (CRITICAL)", "worse (HIGH)"}, {"doubtful (MEDIUM)"}, ""}},
      {"warned_only",
       {{"a: A"}, {}, {}, {}},
       "Synced 1 skills for: q\n\nSkills:\n  - a: A\n\nWarned by the security scan (1):\n  - a (MEDIUM)\n\n" + metrics,
       {{}, {"a (MEDIUM)"}, ""}},
      {"scan_failed",
       {{"a: A"}, {}, {}, {}},
       "Synced 1 skills for: q\n\nSkills:\n  - a: A\n\nSecurity scan failed: disk full\n\n" + metrics,
       {{}, {}, "disk full"}},
  };
  // Sections come in a fixed order: skills, removed, protected, blocked, warned, scan failure,
  // metrics. Each follows a blank line and appears only when it has content, except that the
  // Skills header always appears.
  for (const Case& c : cases) EXPECT_EQ(sync_report("q", c.outcome, m, c.scan), c.expected) << c.name;
}

// An empty result gives a one-line answer with the query as typed. Otherwise a null title or
// description prints None, empty tags leave "Tags: " with nothing after it, and a null tag prints
// None. Scores get two decimals: 0.87654 gives 0.88, and exactly 0.125 gives 0.12.
TEST(SkillToolTexts, SearchListing) {
  EXPECT_EQ(search_listing("c++ (advanced)", {}), "No skills found for: c++ (advanced)");
  const std::vector<Value> rows = {
      Value::parse(R"({"name": "a", "title": "A", "description": "d", "subjects": ["S"], "tags": ["x", "y"], "score": 0.87654})"),
      Value::parse(R"({"name": "b", "title": null, "description": null, "subjects": [], "tags": [], "score": 2})"),
      Value::parse(R"({"name": "c", "title": "C", "description": "e", "subjects": [], "tags": [null], "score": 0.125})"),
  };
  EXPECT_EQ(search_listing("q", rows),
            "Found 3 skills for: q\n\n"
            "- **a**: A\n  d\n  Tags: x, y\n  Score: 0.88\n\n"
            "- **b**: None\n  None\n  Tags: \n  Score: 2.00\n\n"
            "- **c**: C\n  e\n  Tags: None\n  Score: 0.12\n\n");
}

// active_listing lists skill names in the map's order, writing N/A for a missing last_query or
// last_sync and None for a null one. clear_report takes the cleared names, then the protected
// ones. protected_listing keeps the given order, so "B" comes before "a".
TEST(SkillToolTexts, ActiveClearAndProtectedListings) {
  EXPECT_EQ(active_listing(Value::parse(R"({"skills": {}, "last_query": "q"})")), "No skills currently synced.");
  EXPECT_EQ(active_listing(Value::parse(R"({"skills": {"1": "b", "2": "a"}, "last_query": "q", "last_sync": "t"})")),
            "Active Skills (2):\nLast query: q\nLast sync: t\n\n  - b\n  - a\n");
  EXPECT_EQ(active_listing(Value::parse(R"({"skills": {"1": "k"}, "last_sync": "t"})")),
            "Active Skills (1):\nLast query: N/A\nLast sync: t\n\n  - k\n");
  EXPECT_EQ(active_listing(Value::parse(R"({"skills": {"1": "k"}, "last_query": null})")),
            "Active Skills (1):\nLast query: None\nLast sync: N/A\n\n  - k\n");

  EXPECT_EQ(clear_report({}), "No skills to clear.");
  EXPECT_EQ(clear_report({{"a", "b"}, {}}), "Cleared 2 skills:\n  - a\n  - b");
  EXPECT_EQ(clear_report({{}, {"p"}}), "Protected skills kept (1):\n  - p (has .protected marker)");
  EXPECT_EQ(clear_report({{"a"}, {"p"}}), "Cleared 1 skills:\n  - a\n\nProtected skills kept (1):\n  - p (has .protected marker)");

  EXPECT_EQ(protected_listing({}), "No protected skills found.\nUse protect_skill to mark skills that should not be removed.");
  EXPECT_EQ(protected_listing({"B", "a"}), "Protected skills (2):\n  - B\n  - a");
}

// Names stem1 to stemn, counting from 1.
std::vector<std::string> numbered(const char* stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Builds the lines the reports print for the first `first` items, each a newline, two spaces, a
// hyphen and the name.
std::string listed(const std::vector<std::string>& items, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < first && i < items.size(); ++i) out += "\n  - " + items[i];
  return out;
}

// Up to 20 indexed names are listed, then "... and N more", so 25 gives 5 more. Errors show the
// full count but list only the first 5. With nothing indexed the header still ends in a newline,
// so errors alone come after three newlines.
TEST(SemanticToolTexts, IndexReport) {
  const std::vector<std::string> many = numbered("s", 25);
  const std::vector<std::string> twenty = numbered("s", 20);
  const std::vector<std::string> failures = numbered("f", 7);
  struct Case {
    const char* name;
    std::vector<std::string> indexed, errors;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "Indexed 0 skills for semantic search.\n"},
      {"two", {"a", "b"}, {}, "Indexed 2 skills for semantic search.\n\nIndexed:\n  - a\n  - b"},
      {"exactly_twenty", twenty, {}, "Indexed 20 skills for semantic search.\n\nIndexed:" + listed(twenty, 20)},
      {"twenty_five", many, {},
       "Indexed 25 skills for semantic search.\n\nIndexed:" + listed(many, 20) + "\n  ... and 5 more"},
      {"seven_failures_only", {}, failures,
       "Indexed 0 skills for semantic search.\n\n\nErrors (7):" + listed(failures, 5)},
      {"both", {"a"}, {"b: Failed to generate embedding"},
       "Indexed 1 skills for semantic search.\n\nIndexed:\n  - a\n\nErrors (1):\n  - b: Failed to generate embedding"},
  };
  for (const Case& c : cases) EXPECT_EQ(index_report(c.indexed, c.errors), c.expected) << c.name;
}

// The cut counts characters, not bytes. Absent, null or empty fields leave no double space.
TEST(SemanticToolTexts, EmbeddingText) {
  // 600 two-byte characters: the first 500 characters are 1000 bytes.
  std::string long_content;
  for (int i = 0; i < 600; ++i) long_content += "\xc3\xa9";
  struct Case {
    const char* name;
    Value skill;
    std::string expected;
  };
  const Case cases[] = {
      {"all_fields", Value::parse(R"({"name": "n", "title": "T", "description": "d", "content": "c"})"), "n T d c"},
      {"null_content", Value::parse(R"({"name": "n", "title": "T", "description": "d", "content": null})"), "n T d"},
      {"absent_and_empty_skipped", Value::parse(R"({"name": "n", "description": ""})"), "n"},
      {"tags_last", Value::parse(R"({"name": "n", "content": "c", "tags": ["k8s", "debug"]})"), "n c k8s debug"},
      {"empty_tags", Value::parse(R"({"name": "n", "tags": []})"), "n"},
      {"content_cut_at_500_characters", Value{{"name", "n"}, {"content", long_content}},
       "n " + long_content.substr(0, 1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(_skill_to_embedding_text(c.skill), c.expected) << c.name;
}

// Unlike search_listing, the score reads Similarity with three decimals (0.87654 gives 0.877), and
// a skill with no tags gets no Tags line at all.
TEST(SemanticToolTexts, SemanticListing) {
  const std::vector<Value> rows = {
      Value::parse(R"({"name": "a", "title": "A", "description": "d", "subjects": [], "tags": ["x", "y"], "score": 0.87654})"),
      Value::parse(R"({"name": "b", "title": null, "description": null, "subjects": [], "tags": [], "score": 1})"),
  };
  EXPECT_EQ(semantic_listing("q", rows),
            "Semantic search found 2 skills for: q\n\n"
            "- **a**: A\n  d\n  Tags: x, y\n  Similarity: 0.877\n\n"
            "- **b**: None\n  None\n  Similarity: 1.000\n\n");
}

// Warm-up time is rounded to whole milliseconds: 12.6 to 13 and 0.2 to 0. A missing model falls
// back to EMBEDDING_MODEL and missing dimensions to 384. An unavailable backend gives its reason,
// or Unknown, then the fix hint.
TEST(SemanticToolTexts, WarmupReport) {
  struct Case {
    const char* name;
    Value status;
    double ms;
    std::string expected;
  };
  // The hint that ends every unavailable answer, naming the local runtime given by the embedding
  // module.
  const std::string fix = std::string("\nTo fix: Set HF_TOKEN env var or install ") + embedding::kLocalRuntimeName;
  const Case cases[] = {
      {"ready", Value::parse(R"({"available": true, "backend": "local", "model": "m", "dimensions": 384})"), 12.6,
       "Embedding ready!\nBackend: local\nModel: m\nDimensions: 384\nWarmup time: 13ms\nStatus: Ready for semantic search"},
      {"ready_without_model", Value::parse(R"({"available": true, "backend": "hf_api"})"), 0.2,
       std::string("Embedding ready!\nBackend: hf_api\nModel: ") + embedding::EMBEDDING_MODEL +
           "\nDimensions: 384\nWarmup time: 0ms\nStatus: Ready for semantic search"},
      {"unavailable", Value::parse(R"({"available": false, "backend": null, "reason": "no model"})"), 1,
       "Embedding backend not available.\nSemantic search will fall back to keyword search.\n\nReason: no model" + fix},
      {"unavailable_without_reason", Value::parse(R"({"available": false})"), 1,
       "Embedding backend not available.\nSemantic search will fall back to keyword search.\n\nReason: Unknown" + fix},
  };
  for (const Case& c : cases) EXPECT_EQ(warmup_report(c.status, c.ms), c.expected) << c.name;
}

TEST(IsLoopbackHost, Table) {
  struct {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.1.2.3", true},     {"localhost", true},       {"LocalHost", true},
               {"::1", true},        {"[::1]", true},         {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},
               {"::", false},        {"192.168.1.5", false},  {"10.0.0.1", false},       {"example.com", false},
               {"", false},          {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace velmaris::server
