/*
 * Checks the skill searches against a ScriptedGraph, which answers each query with the next
 * scripted rows or error and records every call's database, query text and parameters. The pure
 * helpers are tested first: Lucene escaping, bounding a prompt to a term and character budget, and
 * lower-casing. The smart search tests cover the indexed name match, the scan and the full-text
 * fallback. The semantic test covers the embedding, vector and full-text paths. LogCapture
 * collects what the searches log under "velmaris.core", so each path's messages are checked
 * exactly.
 */
#include "src/core/search.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/config/testing.h"
#include "src/core/graph_fake.h"

namespace velmaris::core {
namespace {

using config::testing::LogCapture;
using config::testing::LogLine;
using json::Value;
using testing::ScriptedGraph;
using vlog::Level;

// Builds a result row with a name and a score. Rows are compared by equality, so the score must
// match exactly.
Value row(const char* name, double score) {
  Value r = Value::object();
  r["name"] = name;
  r["score"] = score;
  return r;
}

// Tells a call's kind by the procedure text in its query, so the semantic test can tell vector
// calls from full-text calls without comparing whole queries.
bool is_fulltext(const ScriptedGraph::Call& c) {
  return c.query.find("db.index.fulltext.queryNodes('skillSearch', $search_term)") != std::string::npos;
}
bool is_vector(const ScriptedGraph::Call& c) {
  return c.query.find("db.index.vector.queryNodes('skillEmbeddings', $limit, $embedding)") != std::string::npos;
}

// Query syntax characters get a backslash each. AND, OR and NOT are escaped only as whole
// upper-case words: ANDROID, BAND, "and" and "Not" pass through. A non-ASCII letter joined to AND
// also keeps it a plain part of a word.
TEST(EscapeLuceneQuery, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a+b (c)", "a\\+b \\(c\\)"},
      {"c++ (advanced)", "c\\+\\+ \\(advanced\\)"},
      {"+-&|!(){}[]^\"~*?:\\", "\\+\\-\\&\\|\\!\\(\\)\\{\\}\\[\\]\\^\\\"\\~\\*\\?\\:\\\\"},
      // Operator words and the regular-expression slash are read as plain words.
      {"docker AND k8s/helm OR NOT x", "docker \\AND k8s\\/helm \\OR \\NOT x"},
      {"AND", "\\AND"},
      {"(OR)\tNOT\n", "\\(\\OR\\)\t\\NOT\n"},
      {"ANDROID BAND NOTE or and Not ORAND", "ANDROID BAND NOTE or and Not ORAND"},
      {"a\u3000OR\u3000b \u00e9AND", "a\u3000\\OR\u3000b \u00e9AND"},
      {"", ""},
      {"caf\u00e9 \t\n", "caf\u00e9 \t\n"},
  };
  // Streaming the input labels a failing case with the text that broke.
  for (const Case& c : cases) EXPECT_EQ(escape_lucene_query(c.in), c.out) << c.in;
}

// Each case checks the kept text and the term count together. The text ends just before the first
// term past the limit and keeps the separators before it, as in "fix the build, " for three terms.
TEST(BoundedSearchText, CutsBeforeTheFirstTermThatDoesNotFit) {
  struct Case {
    const char* name;
    std::string query;
    std::size_t max_terms;
    std::size_t max_chars;
    std::string text;
    std::size_t terms;
  };
  const std::string long_word(600, 'x');  // the tokenizer splits it into 255 + 255 + 90
  // In "long run cut", a budget of two terms keeps the first two 255-character pieces, 510
  // characters, and drops the rest along with " y".
  const Case cases[] = {
      {"within the bounds: whole", "fix the build, please!", 4, 100, "fix the build, please!", 4},
      {"one term too many", "fix the build, please!", 3, 100, "fix the build, ", 3},
      {"punctuation and blanks are no terms", "a -- b ... c", 2, 100, "a -- b ... ", 2},
      {"digits, underscores and letters outside ASCII", "caf\u00e9 snake_case 3.14", 9, 100,
       "caf\u00e9 snake_case 3.14", 4},
      {"each ideograph and symbol a term", "\u65e5\u672c\u8a9e \u2713 ok", 3, 100, "\u65e5\u672c\u8a9e ", 3},
      {"ideographic space no term", "a\u3000b", 2, 100, "a\u3000b", 2},
      {"long runs count per 255", long_word, 9, 1000, long_word, 3},
      {"long run cut", long_word + " y", 2, 1000, long_word.substr(0, 510), 2},
      {"character bound", "abcdef", 9, 4, "abcd", 1},
      {"empty", "", 5, 5, "", 0},
  };
  for (const Case& c : cases) {
    const BoundedText b = bounded_search_text(c.query, c.max_terms, c.max_chars);
    EXPECT_EQ(b.text, c.text) << c.name;
    EXPECT_EQ(b.terms, c.terms) << c.name;
  }
}

// A long prompt never fails the search: the index's clause limit is met by sending fewer
// terms, and other errors come back at once.
TEST(FulltextSearch, LongPromptsAreBoundedAndRetriedWithFewerTerms) {
  // 3000 distinct words is far more than the 1024 terms the first call is expected to carry, so
  // bounding happens before any retry.
  std::string prompt;
  for (int i = 0; i < 3000; ++i) prompt += "w" + std::to_string(i) + " ";
  const std::string too_many =
      "{code: Neo.ClientError.Procedure.ProcedureCallFailed} {message: Failed to invoke procedure "
      "`db.index.fulltext.queryNodes`: Caused by: org.apache.lucene.search.IndexSearcher$TooManyClauses: "
      "maxClauseCount is set to 1024}";
  ScriptedGraph graph;
  // Two clause-limit errors, then rows: the terms sent go 1024, 512, 256, halving on each retry,
  // and the third call succeeds.
  graph.then_error(GraphErrorKind::client, too_many).then_error(GraphErrorKind::client, too_many).then_rows({row("x", 1.0)});
  QueryResult r = search_skills_fulltext(graph, "neo4j", prompt, 5);
  ASSERT_TRUE(r.ok());
  const auto& calls = graph.log()->calls;
  ASSERT_EQ(calls.size(), 3u);
  const std::size_t expected_terms[] = {1024, 512, 256};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string term = calls[i].parameters["search_term"].get<std::string>();
    // Recounting with unlimited bounds gives the number of terms actually sent. The check below
    // shows each sent term is a prefix of the prompt, not a sample of it.
    EXPECT_EQ(bounded_search_text(term, SIZE_MAX, SIZE_MAX).terms, expected_terms[i]) << i;
    EXPECT_EQ(prompt.rfind(term, 0), 0u) << i;  // a prefix of the prompt
  }

  // An error that is not the clause limit is returned after a single call, with no retry.
  ScriptedGraph other;
  other.then_error(GraphErrorKind::client, "{code: X} {message: bad}");
  EXPECT_FALSE(search_skills_fulltext(other, "neo4j", prompt, 5).ok());
  EXPECT_EQ(other.log()->calls.size(), 1u);

  ScriptedGraph name_match;
  name_match.then_rows({row("x", 10.0)});
  // 100000 upper-case Q's are cut to kMaxNameMatchChars and lower-cased before being sent as
  // query_lower.
  ASSERT_TRUE(search_skills_smart(name_match, "neo4j", std::string(100000, 'Q'), 5).ok());
  EXPECT_EQ(name_match.log()->calls[0].parameters["query_lower"], std::string(kMaxNameMatchChars, 'q'));
}

TEST(LowerText, UnicodeAndInvalidBytes) {
  EXPECT_EQ(lower_text("JimBo \u00c0\u00c9\u0394"), "jimbo \u00e0\u00e9\u03b4");
  // The invalid byte 0xff passes through untouched while the letters around it are still lowered.
  EXPECT_EQ(lower_text("A\xff" "B"), "a\xff" "b");
}

TEST(SmartSearch, LowersAndTrimsAndLogsTheCount) {
  ScriptedGraph graph;
  // A single scripted answer: the first, indexed query returns rows, so no scan or fallback runs.
  graph.then_rows({row("jimbo", 100.0), row("jimbo-tools", 50.0)});
  LogCapture log("velmaris.core");
  // The leading blanks and trailing newline are trimmed before lower-casing, and the limit of 7 is
  // passed through unchanged.
  QueryResult r = search_skills_smart(graph, "db1", "  JimBo \n", 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.rows.size(), 2u);
  const auto& calls = graph.log()->calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].database, "db1");
  // The indexed match first: the piece "mbo" of "jimbo" (the fewest spellings) in its 8.
  EXPECT_EQ(calls[0].parameters, Value::parse(R"({"query_lower": "jimbo", "limit": 7, "variants":
      ["mbo", "mbO", "mBo", "mBO", "Mbo", "MbO", "MBo", "MBO"]})"));
  EXPECT_NE(calls[0].query.find("db.awaitIndex('velmarisSkillName', 0)"), std::string::npos);
  // Ties on score are ordered by name, so results with equal scores come back in a fixed order.
  EXPECT_NE(calls[0].query.find("ORDER BY score DESC, s.name ASC"), std::string::npos);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::info, "Smart search found 2 skills by name/description match"}}));
}

TEST(SmartSearch, NoMatchFallsBackToFulltextOfTheQueryAsGiven) {
  ScriptedGraph graph;
  // The first answer is empty, so the name match finds nothing and the second answer serves the
  // full-text fallback.
  graph.then_rows({}).then_rows({row("x", 1.5)});
  LogCapture log("velmaris.core");
  QueryResult r = search_skills_smart(graph, "neo4j", " A+B ", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.rows, (Rows{row("x", 1.5)}));
  const auto& calls = graph.log()->calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(is_fulltext(calls[1]));
  // The fallback sends the query untrimmed and in its original case, with only Lucene escaping
  // applied. The blanks around A\+B stay.
  EXPECT_EQ(calls[1].parameters, Value::parse(R"({"search_term": " A\\+B ", "limit": 3})"));
  // Full-text hits are kept only above a score of 0.3.
  EXPECT_NE(calls[1].query.find("WHERE score > 0.3"), std::string::npos);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::info, "No name matches, falling back to fulltext search"}}));
}

TEST(SmartSearch, DatabaseErrorComesBack) {
  // The indexed match fails (no index), then the scan fails: the scan's error is the answer.
  ScriptedGraph graph;
  graph.then_error(GraphErrorKind::client, "{code: Neo.ClientError.Schema.IndexNotFound} {message: No such index}")
      .then_error(GraphErrorKind::client, "{code: X} {message: bad}");
  // No limit is given, so the default of 25 shows up in the scan's parameters below.
  QueryResult r = search_skills_smart(graph, "neo4j", "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text, "{code: X} {message: bad}");
  ASSERT_EQ(graph.log()->calls.size(), 2u);
  // The second call is the plain scan, and its error, not the index error, is what comes back.
  EXPECT_EQ(graph.log()->calls[1].query, smart_search_query());
  EXPECT_EQ(graph.log()->calls[1].parameters, Value::parse(R"({"query_lower": "q", "limit": 25})"));
}

// The name match goes through the TEXT indexes when it can, and to the scan when the indexed
// query fails (an index missing or still being built) or the query has no ASCII piece.
TEST(SmartSearch, IndexedMatchOrScan) {
  struct Case {
    const char* name;
    const char* prompt;
    bool indexed_fails;
    std::vector<bool> indexed;  // per query sent before the answer: the indexed text or not
  };
  const std::vector<Case> cases = {
      {"indexes online", "PDF", false, {true}},
      {"an index missing", "PDF", true, {true, false}},
      {"no ASCII piece", "\u00e9\u00e8\u00ea", false, {false}},
      {"empty after trimming", "   ", false, {false}},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph;
    // Only in the failing case does an IndexNotFound error come before the rows, making the scan
    // the second call.
    if (c.indexed_fails) graph.then_error(GraphErrorKind::client, "{code: Neo.ClientError.Schema.IndexNotFound} {message: x}");
    graph.then_rows({row("a-pdf", 50.0)});
    QueryResult r = search_skills_smart(graph, "neo4j", c.prompt);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.rows, (Rows{row("a-pdf", 50.0)})) << c.name;
    std::vector<bool> indexed;
    // A call counts as indexed only if its query equals the indexed query text exactly.
    for (const auto& call : graph.log()->calls) indexed.push_back(call.query == indexed_smart_search_query());
    EXPECT_EQ(indexed, c.indexed) << c.name;
  }
}

// Every text whose lower case (as Neo4j's toLower makes it) holds the query holds one of the
// variants: the piece of three ASCII characters with the fewest spellings, spelt every way.
TEST(SmartSearch, LookupVariants) {
  struct Case {
    const char* query_lower;
    std::vector<std::string> variants;
  };
  const std::vector<Case> cases = {
      {"pdf", {"pdf", "pdF", "pDf", "pDF", "Pdf", "PdF", "PDf", "PDF"}},
      {"c++ 2", {"++ "}},                       // no piece of letters: the fewest spellings
      {"docker 123", {"123"}},                  // letters and digits before blanks
      {"ok", {"ok", "oK", "o\xE2\x84\xAA", "Ok", "OK", "O\xE2\x84\xAA"}},  // KELVIN SIGN lower-cases to k
      {"ix", {"ix", "iX", "Ix", "IX", "\xC4\xB0x", "\xC4\xB0X"}},           // and I WITH DOT ABOVE to i
      {"caf\xC3\xA9 au", {"caf", "caF", "cAf", "cAF", "Caf", "CaF", "CAf", "CAF"}},  // pieces are ASCII
      {"", {}},
      {"\xC3\xA9\xC3\xA8", {}},                   // no ASCII at all: the scan answers
  };
  // Both lists are sorted before comparing, so only the set of variants matters, not their order.
  for (const Case& c : cases) {
    std::vector<std::string> got = name_lookup_variants(c.query_lower);
    std::vector<std::string> want = c.variants;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query_lower;
  }
}

// Every path of the semantic search: which queries run, what comes back, what is logged.
TEST(SemanticSearch, FallbackTable) {
  struct Case {
    const char* name;
    bool has_backend;
    // script queues each case's answers on a fresh graph before the search runs.
    std::function<void(ScriptedGraph&)> script;
    std::vector<bool> vector_calls;  // per call: vector (true) or fulltext (false)
    bool ok;
    Rows rows;
    std::vector<LogLine> log;
  };
  const std::vector<double> vec{0.25, -1.0};
  const Case cases[] = {
      {"no backend", false, [](ScriptedGraph& g) { g.then_rows({row("f", 2.0)}); }, {false}, true,
       {row("f", 2.0)}, {{Level::info, "Embedding unavailable, falling back to fulltext search"}}},
      {"vector hits in the database's order", true,
       [](ScriptedGraph& g) { g.then_rows({row("b", 0.7), row("a", 0.9)}); }, {true}, true,
       {row("b", 0.7), row("a", 0.9)}, {}},
      {"no vector hit", true, [](ScriptedGraph& g) { g.then_rows({}).then_rows({row("f", 2.0)}); },
       {true, false}, true, {row("f", 2.0)},
       {{Level::info, "No semantic results, falling back to fulltext search"}}},
      {"vector query fails", true,
       [](ScriptedGraph& g) {
         g.then_error(GraphErrorKind::client, "no such index").then_rows({row("f", 2.0)});
       },
       {true, false}, true, {row("f", 2.0)},
       {{Level::warning, "Vector search failed, falling back to fulltext: no such index"}}},
      {"fallback fails too", true,
       [](ScriptedGraph& g) {
         g.then_error(GraphErrorKind::client, "no such index").then_error(GraphErrorKind::client, "lucene");
       },
       {true, false}, false, {},
       {{Level::warning, "Vector search failed, falling back to fulltext: no such index"}}},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph;
    c.script(graph);
    LogCapture log("velmaris.core");
    SyncMetrics metrics;
    // Presetting -1 lets the check below prove that embedding_ms is written on every path,
    // including when there is no backend.
    metrics.embedding_ms = -1;
    int embed_calls = 0;
    // Left empty when has_backend is false, which makes the search skip the embedding and go
    // straight to full text.
    EmbeddingFunction embed;
    if (c.has_backend) {
      // Counts calls and checks that the prompt reaches the embedder unchanged. Returning vec
      // makes it the embedding parameter checked below.
      embed = [&](std::string_view text) -> std::optional<std::vector<double>> {
        ++embed_calls;
        EXPECT_EQ(text, "how to deploy");
        return vec;
      };
    }
    QueryResult r = search_skills_semantic(graph, "neo4j", "how to deploy", 5, &metrics, embed);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.rows, c.rows) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
    EXPECT_GE(metrics.embedding_ms, 0.0) << c.name;
    // When a backend is present it is called exactly once per search, even when the search falls
    // back to full text.
    EXPECT_EQ(embed_calls, c.has_backend ? 1 : 0) << c.name;
    const auto& calls = graph.log()->calls;
    ASSERT_EQ(calls.size(), c.vector_calls.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(is_vector(calls[i]), c.vector_calls[i]) << c.name << " call " << i;
      EXPECT_EQ(is_fulltext(calls[i]), !c.vector_calls[i]) << c.name << " call " << i;
    }
    if (!calls.empty() && c.vector_calls[0]) {
      EXPECT_EQ(calls[0].parameters, Value::parse(R"({"limit": 5, "embedding": [0.25, -1.0]})")) << c.name;
      // The vector query has no ORDER BY, so its rows keep the database's order: b at 0.7 before a
      // at 0.9.
      EXPECT_EQ(calls[0].query.find("ORDER BY"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmaris::core
