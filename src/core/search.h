// The three hook-side searches of the skill graph. Each query runs in a session of its own;
// rows are SkillRecords: id, name, title, description, content, skill_md, triggers,
// allowed_tools, disable_model_invocation, user_invocable, argument_hint, model, context,
// agent, hooks (null when missing), subjects and tags (distinct names, never null), score.
// Database errors come back in the result, except where the semantic search falls back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/graph.h"
#include "src/core/metrics.h"

namespace velmaris::core {

// The subqueries that gather the subjects and tags of a skill row `s`, in the scoped form
// (Neo4j 5.23 and later); subqueries keep the order of the rows they are given. Every skill
// search's RETURN clause may use them. A search that keeps its best rows puts them after its
// ORDER BY and LIMIT, so they run for the rows it returns only, and the rows keep that order.
inline constexpr const char* kSkillNeighbours = R"(
CALL (s) {
  OPTIONAL MATCH (s)-[:BELONGS_TO]->(subject:Subject)
  RETURN collect(DISTINCT subject.name) AS subjects
}
CALL (s) {
  OPTIONAL MATCH (s)-[:TAGGED_WITH]->(tag:Tag)
  RETURN collect(DISTINCT tag.name) AS tags
})";

// A text's embedding vector, or nullopt when none can be made (a normal answer).
using EmbeddingFunction = std::function<std::optional<std::vector<double>>(std::string_view text)>;

// Text that the Lucene query parser reads as plain words: each of + - & | ! ( ) { } [ ] ^ " ~
// * ? : / and the backslash gets one backslash before it, and the words AND, OR and NOT
// standing alone get one before their first letter, so that no prompt can form a regular
// expression, an operator or a syntax error.
std::string escape_lucene_query(std::string_view query);

// Bounds on what the searches send, so that a prompt of any length is searched within what
// the fulltext index accepts and the hook's time budget. Prompts within them are sent whole.
// At most this many terms (Lucene's default clause limit; the search halves it again when
// an index with several fields refuses the query) ...
inline constexpr std::size_t kMaxSearchTerms = 1024;
// ... and code points go to the fulltext search and the embedding;
inline constexpr std::size_t kMaxSearchChars = 50000;
// and at most this many code points to the name and description match.
inline constexpr std::size_t kMaxNameMatchChars = 4096;

struct BoundedText {
  std::string_view text;  // a prefix of the query
  std::size_t terms = 0;  // the terms counted in it
};

// The longest prefix of `query` that holds at most `max_terms` terms and `max_chars` code
// points, cut before the first term that does not fit. Terms are counted as Lucene's
// standard tokenizer could at most make them: a run of letters and digits (split every 255
// code points, as the tokenizer splits longer tokens), and each other character outside
// ASCII that is not a space (ideographs, symbols, emoji).
BoundedText bounded_search_text(std::string_view query, std::size_t max_terms, std::size_t max_chars);

// The term bound to try next after the fulltext index refused a query of `terms` terms with
// the database error `error`: half as many when the index counted too many clauses (an index
// over several fields counts each term once per field), nullopt when fewer terms cannot help.
std::optional<std::size_t> fewer_terms_after(std::size_t terms, std::string_view error);

// The fulltext queries of the skill folder tools on the skillSearch index, with the escaped
// text as $query and the row bound as $limit; hits scoring above 0.3, by score descending.
// The sync query's columns: id, name, title, description, content, skill_md, triggers,
// subjects, tags, score; the preview query's: name, title, description, subjects, tags, score.
const std::string& tool_sync_query();
const std::string& tool_preview_query();

// The hook's own query texts: the name and description match (parameters $query_lower and
// $limit) and the fulltext search ($search_term, $limit), both with the SkillRecord columns.
const std::string& smart_search_query();
const std::string& fulltext_search_query();

// Unicode lower case of UTF-8 text (simple case mapping), as the name match compares.
std::string lower_text(std::string_view text);

// The TEXT indexes that let the name and description match read only the skills that may
// match instead of every skill. Neo4j keeps them current in the same transaction as every
// write, so a skill added or edited is found at once. The match uses them by these names.
inline constexpr const char* kNameIndexNames[] = {"velmarisSkillName", "velmarisSkillDescription"};
inline constexpr const char* kNameIndexStatements[] = {
    "CREATE TEXT INDEX velmarisSkillName IF NOT EXISTS FOR (s:Skill) ON (s.name)",
    "CREATE TEXT INDEX velmarisSkillDescription IF NOT EXISTS FOR (s:Skill) ON (s.description)",
};

// A TEXT index holds a value of at most this many bytes (UTF-8). While an index exists, Neo4j
// refuses a write that would put a longer name or description on a Skill; an index built over
// a longer value that is already there ends FAILED. Either way the index never silently lacks
// a skill: the indexed match runs only while both are online.
inline constexpr std::size_t kNameIndexMaxBytes = 32766;

// Creates the name indexes that are missing (an existing one is left as it is); the error of
// the first statement the database refused.
std::optional<GraphError> create_name_indexes(GraphDriver& driver, const std::string& database);

// One row per name index that exists: name, state ("ONLINE", "POPULATING", "FAILED"),
// percent (of its population) and failure (Neo4j's message for a failed one, else "").
QueryResult name_index_states(GraphDriver& driver, const std::string& database);

// Drops the named name index if it exists.
std::optional<GraphError> drop_name_index(GraphDriver& driver, const std::string& database, std::string_view name);

// The name match through those indexes: a piece of $query_lower (at most three ASCII
// characters) in every spelling that lower-cases to it ($variants) picks the candidates,
// which then pass the same test, scores and order as the scan, in node order as the scan
// reads them. Parameters $variants, $query_lower, $limit. Fails, before it reads anything,
// when either index is missing or not yet online.
const std::string& indexed_smart_search_query();

// Every text of the piece of `query_lower` the indexed match looks up, spelt in each way
// that Neo4j's toLower turns into it; empty when the query has no piece of ASCII text to
// look up (then only the scan can answer).
std::vector<std::string> name_lookup_variants(std::string_view query_lower);

// Name and description match on the lower-cased, trimmed query: 100.0 for the exact name,
// 50.0 for a name containing it, 10.0 for the description; by score, then name; at most
// `limit`. Reads only the candidates of the TEXT indexes when both are online, and every
// skill when that query fails (then the scan's answer, error included, is the answer); the
// rows are the same. With no row: the fulltext search of the query as given.
QueryResult search_skills_smart(GraphDriver& driver, const std::string& database, std::string_view query,
                                std::int64_t limit = 25);

// The skillSearch fulltext index with the escaped query; hits scoring above 0.3, by score.
QueryResult search_skills_fulltext(GraphDriver& driver, const std::string& database,
                                   std::string_view query, std::int64_t limit = 25);

// The `limit` nearest skills in the skillEmbeddings vector index, in the database's order.
// Falls back to the fulltext search when `embed` is empty or gives no vector, when the vector
// query has no row, and when it fails. `metrics->embedding_ms` (when given) gets the time
// spent making the vector, whatever the outcome.
QueryResult search_skills_semantic(GraphDriver& driver, const std::string& database,
                                   std::string_view query, std::int64_t limit = 25,
                                   SyncMetrics* metrics = nullptr, const EmbeddingFunction& embed = {});

}  // namespace velmaris::core
