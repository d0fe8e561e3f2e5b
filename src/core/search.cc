#include "src/core/search.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "lib/json/unicode.h"
#include "lib/log/log.h"
#include "src/config/python_text.h"

namespace velmaris::core {
namespace {

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

// Neighbours are gathered in subqueries, which keep the order of the rows they are given.
constexpr const char* kNeighbours = R"(
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:BELONGS_TO]->(subject:Subject)
  RETURN collect(DISTINCT subject.name) AS subjects
}
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:TAGGED_WITH]->(tag:Tag)
  RETURN collect(DISTINCT tag.name) AS tags
})";

constexpr const char* kColumns = R"(
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       s.allowed_tools AS allowed_tools, s.disable_model_invocation AS disable_model_invocation,
       s.user_invocable AS user_invocable, s.argument_hint AS argument_hint, s.model AS model,
       s.context AS context, s.agent AS agent, s.hooks AS hooks,
       subjects, tags, score)";

const std::string& smart_query() {
  static const std::string q = std::string(R"(
MATCH (s:Skill)
WHERE toLower(s.name) = $query_lower
   OR toLower(s.name) CONTAINS $query_lower
   OR toLower(s.description) CONTAINS $query_lower
WITH s, CASE
          WHEN toLower(s.name) = $query_lower THEN 100.0
          WHEN toLower(s.name) CONTAINS $query_lower THEN 50.0
          ELSE 10.0
        END AS score)") + kNeighbours + kColumns + R"(
ORDER BY score DESC, name ASC
LIMIT $limit)";
  return q;
}

const std::string& fulltext_query() {
  static const std::string q = std::string(R"(
CALL db.index.fulltext.queryNodes('skillSearch', $search_term) YIELD node AS s, score
WHERE score > 0.3)") + kNeighbours + kColumns + R"(
ORDER BY score DESC
LIMIT $limit)";
  return q;
}

const std::string& vector_query() {
  static const std::string q = std::string(R"(
CALL db.index.vector.queryNodes('skillEmbeddings', $limit, $embedding) YIELD node AS s, score)") +
                               kNeighbours + kColumns;
  return q;
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence; nullopt (and one byte consumed) when it is not well formed.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

json::Value record_parameters(std::int64_t limit) {
  json::Value p = json::Value::object();
  p["limit"] = limit;
  return p;
}

}  // namespace

std::string escape_lucene_query(std::string_view query) {
  static constexpr std::string_view kSpecial = "+-&|!(){}[]^\"~*?:\\";
  std::string out;
  out.reserve(query.size() + 8);
  for (char c : query) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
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
  params["search_term"] = escape_lucene_query(query);
  params["limit"] = limit;
  return driver.run(database, fulltext_query(), params);
}

QueryResult search_skills_smart(GraphDriver& driver, const std::string& database, std::string_view query,
                                std::int64_t limit) {
  json::Value params = json::Value::object();
  params["query_lower"] = std::string(config::text::strip(lower_text(query)));
  params["limit"] = limit;
  QueryResult result = driver.run(database, smart_query(), params);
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
  if (embed) vector = embed(query);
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
