#include "src/core/search.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "lib/json/unicode.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"

namespace velmaris::core {
namespace {

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

constexpr const char* kColumns = R"(
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       s.allowed_tools AS allowed_tools, s.disable_model_invocation AS disable_model_invocation,
       s.user_invocable AS user_invocable, s.argument_hint AS argument_hint, s.model AS model,
       s.context AS context, s.agent AS agent, s.hooks AS hooks,
       subjects, tags, score)";

// The largest `$limit` for which the index is asked for its best hits only.
constexpr int kMaxBestHits = 1000;

// The best `$limit` hits of the skillSearch index for the text in `parameter` scoring above
// 0.3, by score descending, as rows `s, score`, ahead of the reading of their neighbours.
// The index is first asked for its best `$limit + 1` hits only, which spares it collecting
// and sorting every hit of a long prompt in a large library. When their scores strictly
// descend, those are the rows (nothing left out can tie with one kept). Where two of them
// tie, the rows come from every hit kept by score instead, since only that gives tied hits
// the order they have always had; so the rows are the same either way. A negative `$limit`
// or one above kMaxBestHits goes that way too (and the first ask is for one hit).
std::string best_fulltext_hits(const char* parameter) {
  const std::string bounded = "$limit >= 0 AND $limit <= " + std::to_string(kMaxBestHits);
  const std::string exact = bounded + " AND all(i IN range(1, size(best) - 1) WHERE best[i - 1][1] > best[i][1])";
  return std::string(R"(
CALL db.index.fulltext.queryNodes('skillSearch', $)") + parameter +
         ", {limit: CASE WHEN " + bounded + R"( THEN $limit + 1 ELSE 1 END})
YIELD node, score
WHERE score > 0.3
WITH collect([node, score]) AS best
CALL (best) {
  WITH best WHERE )" + exact + R"(
  UNWIND best[0..$limit] AS hit
  RETURN hit[0] AS s, hit[1] AS score
  UNION ALL
  WITH best WHERE NOT ()" + exact + R"()
  CALL db.index.fulltext.queryNodes('skillSearch', $)" + parameter + R"() YIELD node AS s, score
  WHERE score > 0.3
  WITH s, score ORDER BY score DESC LIMIT $limit
  RETURN s, score
})";
}

// The tools' fulltext search, returning `columns` (a RETURN clause without ORDER BY). The
// best `$limit` hits are kept before their neighbours are read, and the rows keep that order.
std::string tool_query(const char* columns) { return best_fulltext_hits("query") + kSkillNeighbours + columns; }

const std::string& vector_query() {
  static const std::string q = std::string(R"(
CALL db.index.vector.queryNodes('skillEmbeddings', $limit, $embedding) YIELD node AS s, score)") +
                               kSkillNeighbours + kColumns;
  return q;
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// One character of a search text, counted the way the searches always have: by bit pattern,
// a failure consuming one byte.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  return json::detail::decode_utf8(s, i, json::detail::Utf8Rule::bit_pattern);
}

json::Value record_parameters(std::int64_t limit) {
  json::Value p = json::Value::object();
  p["limit"] = limit;
  return p;
}

}  // namespace

std::string escape_lucene_query(std::string_view query) {
  static constexpr std::string_view kSpecial = "+-&|!(){}[]^\"~*?:/\\";
  // An operator word is one the query parser would read as a term of its own: bounded by the
  // start, the end, a blank (the ideographic space U+3000 included) or a character escaped
  // here. `before` tells whether the byte at `at` ends such a boundary.
  static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
  const auto boundary = [&](std::size_t at, bool before) {
    if (at >= query.size()) return true;
    const char b = query[at];
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || kSpecial.find(b) != std::string_view::npos) return true;
    const std::size_t from = before ? (at >= 2 ? at - 2 : query.size()) : at;
    return from < query.size() && query.compare(from, kIdeographicSpace.size(), kIdeographicSpace) == 0;
  };
  std::string out;
  out.reserve(query.size() + 8);
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
    } else if ((c == 'A' || c == 'O' || c == 'N') && (i == 0 || boundary(i - 1, true))) {
      for (std::string_view word : {std::string_view("AND"), std::string_view("OR"), std::string_view("NOT")}) {
        if (query.compare(i, word.size(), word) == 0 && boundary(i + word.size(), false)) {
          out += '\\';
          break;
        }
      }
    }
    out += c;
  }
  return out;
}

BoundedText bounded_search_text(std::string_view query, std::size_t max_terms, std::size_t max_chars) {
  constexpr std::size_t kMaxTokenChars = 255;
  const locale_t loc = utf8_locale();
  BoundedText out{query, 0};
  std::size_t chars = 0;
  std::size_t run = 0;  // code points in the current run of letters and digits
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> cp = decode(query, i);
    bool starts_term = false;
    if (!cp) {
      starts_term = true;  // a byte that is not UTF-8 counts as a term of its own
      run = 0;
    } else if (*cp < 0x80) {
      const bool word = (*cp >= 'a' && *cp <= 'z') || (*cp >= 'A' && *cp <= 'Z') || (*cp >= '0' && *cp <= '9') || *cp == '_';
      starts_term = word && run % kMaxTokenChars == 0;
      run = word ? run + 1 : 0;
    } else if (*cp < 0x2E80 && loc != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(*cp), loc)) {
      starts_term = run % kMaxTokenChars == 0;
      ++run;
    } else {
      starts_term = loc == static_cast<locale_t>(nullptr) || !::iswspace_l(static_cast<wint_t>(*cp), loc);
      run = 0;
    }
    if (chars == max_chars || (starts_term && out.terms == max_terms)) {
      out.text = query.substr(0, start);
      return out;
    }
    ++chars;
    if (starts_term) ++out.terms;
  }
  return out;
}

std::string lower_text(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    std::optional<char32_t> cp = decode(text, i);
    if (!cp) {
      out.append(text.substr(start, i - start));
      continue;
    }
    char32_t lower = *cp;
    if (lower >= 'A' && lower <= 'Z') {
      lower += 'a' - 'A';
    } else if (lower >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(lower), loc));
    }
    json::detail::append_utf8(out, lower);
  }
  return out;
}

QueryResult search_skills_fulltext(GraphDriver& driver, const std::string& database,
                                   std::string_view query, std::int64_t limit) {
  json::Value params = json::Value::object();
  std::size_t max_terms = kMaxSearchTerms;
  for (;;) {
    const BoundedText bounded = bounded_search_text(query, max_terms, kMaxSearchChars);
    params["search_term"] = escape_lucene_query(bounded.text);
    params["limit"] = limit;
    QueryResult result = driver.run(database, fulltext_search_query(), params);
    if (result.ok()) return result;
    const std::optional<std::size_t> fewer = fewer_terms_after(bounded.terms, result.error->text);
    if (!fewer) return result;
    max_terms = *fewer;
    logger().info("Fulltext query has too many terms for the index, retrying with the first " +
                  std::to_string(max_terms));
  }
}

std::optional<std::size_t> fewer_terms_after(std::size_t terms, std::string_view error) {
  if (terms <= 1 || error.find("maxClauseCount") == std::string_view::npos) return std::nullopt;
  return terms / 2;
}

namespace {

// The smart search's test, scores and order, shared by the scan and the indexed lookup.
constexpr const char* kNameMatch = R"(
WHERE toLower(s.name) = $query_lower
   OR toLower(s.name) CONTAINS $query_lower
   OR toLower(s.description) CONTAINS $query_lower
WITH s, CASE
          WHEN toLower(s.name) = $query_lower THEN 100.0
          WHEN toLower(s.name) CONTAINS $query_lower THEN 50.0
          ELSE 10.0
        END AS score
ORDER BY score DESC, s.name ASC
LIMIT $limit)";

}  // namespace

const std::string& smart_search_query() {
  static const std::string q = std::string("\nMATCH (s:Skill)") + kNameMatch + kSkillNeighbours + kColumns;
  return q;
}

namespace {

// The spellings of one ASCII character under Neo4j's toLower: itself, its capital, and the
// two other characters that lower-case to an ASCII letter, KELVIN SIGN (k) and LATIN
// CAPITAL LETTER I WITH DOT ABOVE (i, followed by a combining dot outside a Turkish locale).
std::vector<std::string> spellings(char c) {
  std::vector<std::string> out{std::string(1, c)};
  if (c >= 'a' && c <= 'z') out.push_back(std::string(1, static_cast<char>(c - 'a' + 'A')));
  if (c == 'k') out.push_back("\xE2\x84\xAA");
  if (c == 'i') out.push_back("\xC4\xB0");
  return out;
}

}  // namespace

const std::string& indexed_smart_search_query() {
  static const std::string q = std::string(R"(
CALL db.awaitIndex('velmarisSkillName', 0)
CALL db.awaitIndex('velmarisSkillDescription', 0)
CALL () {
  UNWIND $variants AS v
  MATCH (s:Skill) WHERE s.name CONTAINS v
  RETURN s
  UNION
  UNWIND $variants AS v
  MATCH (s:Skill) WHERE s.description CONTAINS v
  RETURN s
}
WITH DISTINCT s ORDER BY id(s))") + kNameMatch + kSkillNeighbours + kColumns;
  return q;
}

std::optional<GraphError> create_name_indexes(GraphDriver& driver, const std::string& database) {
  for (const char* statement : kNameIndexStatements) {
    QueryResult r = driver.run(database, statement, json::Value::object());
    if (!r.ok()) return r.error;
  }
  return std::nullopt;
}

QueryResult name_index_states(GraphDriver& driver, const std::string& database) {
  json::Value p = json::Value::object();
  p["names"] = json::Value::array();
  for (const char* name : kNameIndexNames) p["names"].push_back(std::string(name));
  return driver.run(database, R"(
SHOW INDEXES YIELD name, state, populationPercent, failureMessage
WHERE name IN $names
RETURN name, state, populationPercent AS percent, coalesce(failureMessage, '') AS failure
ORDER BY name)", p);
}

std::optional<GraphError> drop_name_index(GraphDriver& driver, const std::string& database, std::string_view name) {
  for (const char* known : kNameIndexNames) {
    if (name == known) return driver.run(database, "DROP INDEX " + std::string(known) + " IF EXISTS", json::Value::object()).error;
  }
  return GraphError{GraphErrorKind::client, "not a name index: " + std::string(name)};
}

std::vector<std::string> name_lookup_variants(std::string_view query_lower) {
  // The piece: three ASCII characters in a row (the whole query when it is shorter), letters
  // and digits only where the query has such a piece (blanks and punctuation are in almost
  // every description), with the fewest spellings. Every text whose lower case holds the
  // query holds the piece, spelt in one of these ways, so the candidates hold every skill the
  // scan would match.
  constexpr std::size_t kPiece = 3;
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  const std::size_t width = std::min(kPiece, query_lower.size());
  if (width == 0) return {};
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::optional<std::size_t> best;
  std::pair<bool, std::size_t> best_key;  // (holds a blank or punctuation, spellings)
  for (std::size_t at = 0; at + width <= query_lower.size(); ++at) {
    std::pair<bool, std::size_t> key{false, 1};
    bool plain = true;
    for (std::size_t k = at; k < at + width; ++k) {
      if (!ascii(query_lower[k]) || (query_lower[k] >= 'A' && query_lower[k] <= 'Z')) {
        plain = false;
        break;
      }
      key.first = key.first || !alnum(query_lower[k]);
      key.second *= spellings(query_lower[k]).size();
    }
    if (plain && (!best || key < best_key)) {
      best = at;
      best_key = key;
    }
  }
  if (!best) return {};
  std::vector<std::string> out{""};
  for (std::size_t k = *best; k < *best + width; ++k) {
    std::vector<std::string> next;
    for (const std::string& head : out)
      for (const std::string& tail : spellings(query_lower[k])) next.push_back(head + tail);
    out = std::move(next);
  }
  return out;
}

const std::string& fulltext_search_query() {
  static const std::string q = best_fulltext_hits("search_term") + kSkillNeighbours + kColumns;
  return q;
}

const std::string& tool_sync_query() {
  static const std::string q = tool_query(R"(
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       subjects, tags, score)");
  return q;
}

const std::string& tool_preview_query() {
  static const std::string q = tool_query(R"(
RETURN s.name AS name, s.title AS title, s.description AS description, subjects, tags, score)");
  return q;
}

QueryResult search_skills_smart(GraphDriver& driver, const std::string& database, std::string_view query,
                                std::int64_t limit) {
  json::Value params = json::Value::object();
  params["query_lower"] = std::string(::text::strip(lower_text(::text::utf8_prefix(query, kMaxNameMatchChars))));
  params["limit"] = limit;
  QueryResult result;
  const std::vector<std::string> variants = name_lookup_variants(params["query_lower"].get<std::string>());
  if (!variants.empty()) {
    json::Value indexed = params;
    indexed["variants"] = variants;
    result = driver.run(database, indexed_smart_search_query(), indexed);
    if (!result.ok()) logger().debug("Name indexes not ready, reading every skill: " + result.error->text);
  }
  if (variants.empty() || !result.ok()) result = driver.run(database, smart_search_query(), params);
  if (!result.ok()) return result;
  if (!result.rows.empty()) {
    logger().info("Smart search found " + std::to_string(result.rows.size()) +
                  " skills by name/description match");
    return result;
  }
  logger().info("No name matches, falling back to fulltext search");
  return search_skills_fulltext(driver, database, query, limit);
}

QueryResult search_skills_semantic(GraphDriver& driver, const std::string& database,
                                   std::string_view query, std::int64_t limit, SyncMetrics* metrics,
                                   const EmbeddingFunction& embed) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::vector<double>> vector;
  if (embed) vector = embed(bounded_search_text(query, SIZE_MAX, kMaxSearchChars).text);
  if (metrics != nullptr) metrics->embedding_ms = elapsed_ms(start);
  if (!vector) {
    logger().info("Embedding unavailable, falling back to fulltext search");
    return search_skills_fulltext(driver, database, query, limit);
  }
  json::Value params = record_parameters(limit);
  params["embedding"] = json::Value::array();
  for (double x : *vector) params["embedding"].push_back(x);
  QueryResult result = driver.run(database, vector_query(), params);
  if (!result.ok()) {
    logger().warning("Vector search failed, falling back to fulltext: " + result.error->text);
    return search_skills_fulltext(driver, database, query, limit);
  }
  if (result.rows.empty()) {
    logger().info("No semantic results, falling back to fulltext search");
    return search_skills_fulltext(driver, database, query, limit);
  }
  return result;
}

}  // namespace velmaris::core
