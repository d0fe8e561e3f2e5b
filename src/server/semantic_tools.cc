/*
 * Serves the semantic-search tools (index_skills, semantic_search, warmup_semantic) and the
 * optional embedding preload at start. Indexing reads the embedding status off the event loop and
 * makes sure a cosine vector index with the model's dimensions exists. It then fetches candidate
 * Skill nodes (all of them, or only those without an embedding), embeds each one's text off the
 * loop and stores the vector on the node matched by id, reporting the names indexed and the
 * errors. Search embeds the query and asks the vector index, with core::kSkillNeighbours adding
 * subjects and tags. It falls back to the keyword answer of search_skills_answer when there is no
 * vector, the query fails or it finds nothing. Warmup and preload share warm_up, and every query
 * goes to the context's database through on().
 */
#include "src/server/semantic_tools.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/bolt/driver.h"
#include "lib/text/python_text.h"
#include "src/config/server_config.h"
#include "src/core/search.h"
#include "src/embedding/embedding.h"
#include "src/server/off_loop.h"
#include "src/server/server.h"
#include "src/server/skill_tools.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

vlog::Logger& logger() { return config::server_logger(); }

// Only this many characters of a skill's content (a UTF-8 prefix) enter its embedding text.
constexpr std::size_t kContentChars = 500;
constexpr std::int64_t kAllSkills = 10000;  // the limit -1 stands for
// index_report lists at most this many indexed names and this many errors.
constexpr std::size_t kListedNames = 20;
constexpr std::size_t kListedErrors = 5;

// $dimensions is bound to embedding::EMBEDDING_DIMENSIONS. IF NOT EXISTS makes a repeated
// index_skills call leave an existing index alone.
constexpr const char* kCreateIndex =
    "CREATE VECTOR INDEX skillEmbeddings IF NOT EXISTS FOR (s:Skill) ON (s.embedding) "
    "OPTIONS {indexConfig: {`vector.dimensions`: $dimensions, `vector.similarity_function`: 'cosine'}}";

// Both candidate queries return the id used to store the vector later and stop at $limit. The
// second skips nodes that already have an embedding.
constexpr const char* kCandidatesAll =
    "MATCH (s:Skill) RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description, "
    "s.content AS content LIMIT $limit";
constexpr const char* kCandidatesMissing =
    "MATCH (s:Skill) WHERE s.embedding IS NULL RETURN s.id AS id, s.name AS name, s.title AS title, "
    "s.description AS description, s.content AS content LIMIT $limit";

// When no Skill has this id, nothing is set, and the summary then counts no properties set;
// sets_a_property checks for this.
constexpr const char* kStoreEmbedding = "MATCH (s:Skill {id: $id}) SET s.embedding = $embedding";

// Built once in a function-local static. queryNodes yields up to $limit nearest nodes with their
// score, and the shared neighbour clause supplies the subjects and tags returned.
const std::string& vector_search() {
  static const std::string q = std::string(R"(
CALL db.index.vector.queryNodes('skillEmbeddings', $limit, $embedding) YIELD node AS s, score)") +
                               core::kSkillNeighbours + R"(
RETURN s.name AS name, s.title AS title, s.description AS description, subjects, tags, score)";
  return q;
}

// Any exception from the embedding backend becomes nullopt, so callers treat a failed embedding
// the same as a missing one.
asio::awaitable<std::optional<embedding::Vector>> embed(std::string text) {
  std::function<std::optional<embedding::Vector>()> work = [text = std::move(text)]() -> std::optional<embedding::Vector> {
    try {
      return embedding::generate_embedding(text);
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<embedding::Vector> vector = co_await run_off_the_loop_or_here<std::optional<embedding::Vector>>(std::move(work));
  co_return vector;
}

// fetch_model lets the local model be downloaded. A failure becomes the same status shape
// warmup_report reads: available false, a null backend, and the exception text as the reason.
json::Value warm_up() {
  try {
    embedding::Backends backends;
    backends.fetch_model = true;  // warmup_semantic and --preload-embeddings may download the local model
    return embedding::warmup_embedding_model(backends);
  } catch (const std::exception& e) {
    return json::Value{{"available", false}, {"backend", nullptr}, {"reason", e.what()}};
  }
}

// A missing or null member gives "", which _skill_to_embedding_text then drops.
std::string text_of(const json::Value& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return json::py_str(*it);
}

// Only a missing key becomes "None"; every present value, null included, goes through
// json::py_str.
std::string shown(const json::Value& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? std::string("None") : json::py_str(*it);
}

// Only a boolean true counts; a missing member, a string or a number all give false.
bool flag(const json::Value& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

bolt::QueryConfig on(const ServerContext& context) {
  bolt::QueryConfig config;
  config.database = context.database;
  return config;
}

// Whether an update's summary counts at least one property set.
bool sets_a_property(const bolt::Summary& summary) {
  for (const auto& [counter, value] : summary.counters) {
    if (counter != "properties_set") continue;
    const std::int64_t* n = value.get_if<std::int64_t>();
    return n && *n > 0;
  }
  return false;
}

bolt::Value vector_value(const embedding::Vector& vector) {
  bolt::List list;
  for (double x : vector) list.push_back(bolt::Value(x));
  return bolt::Value(std::move(list));
}

}  // namespace

// Joins name, title, description, the content prefix and the space-joined tags with single spaces,
// skipping empty parts. For example, name "k8s", a null title, description "Debug", empty content
// and tags ["a", "b"] give "k8s Debug a b". A missing or empty tags array adds no part.
std::string _skill_to_embedding_text(const json::Value& skill) {
  std::vector<std::string> parts = {text_of(skill, "name"), text_of(skill, "title"), text_of(skill, "description"),
                                    std::string(::text::utf8_prefix(text_of(skill, "content"), kContentChars))};
  if (auto tags = skill.find("tags"); tags != skill.end() && tags->is_array() && !tags->empty()) {
    std::string joined;
    for (const json::Value& tag : *tags) joined += (joined.empty() ? "" : " ") + json::py_str(tag);
    parts.push_back(joined);
  }
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// The first line always gives the full count, even 0. With 23 names, 20 are listed followed by
// "... and 3 more". Errors show their full count, but only the first five are listed and no
// remainder line is added.
std::string index_report(const std::vector<std::string>& indexed, const std::vector<std::string>& errors) {
  std::string out = "Indexed " + std::to_string(indexed.size()) + " skills for semantic search.\n";
  if (!indexed.empty()) {
    out += "\nIndexed:";
    for (std::size_t i = 0; i < indexed.size() && i < kListedNames; ++i) out += "\n  - " + indexed[i];
    if (indexed.size() > kListedNames) out += "\n  ... and " + std::to_string(indexed.size() - kListedNames) + " more";
  }
  if (!errors.empty()) {
    out += "\n\nErrors (" + std::to_string(errors.size()) + "):";
    for (std::size_t i = 0; i < errors.size() && i < kListedErrors; ++i) out += "\n  - " + errors[i];
  }
  return out;
}

std::string semantic_listing(std::string_view query, const std::vector<json::Value>& rows) {
  std::string out = "Semantic search found " + std::to_string(rows.size()) + " skills for: " + std::string(query) +
                    "\n\n";
  for (const json::Value& row : rows) {
    out += "- **" + shown(row, "name") + "**: " + shown(row, "title") + "\n  " + shown(row, "description") + "\n";
    if (auto tags = row.find("tags"); tags != row.end() && tags->is_array() && !tags->empty()) {
      std::string joined;
      for (const json::Value& tag : *tags) joined += (joined.empty() ? "" : ", ") + json::py_str(tag);
      out += "  Tags: " + joined + "\n";
    }
    auto score = row.find("score");
    out += "  Similarity: " +
           (score != row.end() && score->is_number() ? json::fixed(score->get<double>(), 3) : shown(row, "score")) +
           "\n\n";
  }
  return out;
}

// When available, a missing or null model or dimensions member falls back to the built-in
// constants, and the time is rounded to whole milliseconds. Otherwise the reason is shown, or
// "Unknown" when it is absent or null.
std::string warmup_report(const json::Value& status, double milliseconds) {
  if (flag(status, "available")) {
    auto model = status.find("model");
    auto dimensions = status.find("dimensions");
    return "Embedding ready!\nBackend: " + shown(status, "backend") + "\nModel: " +
           (model == status.end() || model->is_null() ? std::string(embedding::EMBEDDING_MODEL) : json::py_str(*model)) +
           "\nDimensions: " +
           (dimensions == status.end() || dimensions->is_null() ? std::to_string(embedding::EMBEDDING_DIMENSIONS)
                                                                 : json::py_str(*dimensions)) +
           "\nWarmup time: " + json::fixed(milliseconds, 0) + "ms\nStatus: Ready for semantic search";
  }
  auto reason = status.find("reason");
  const std::string why = reason == status.end() || reason->is_null() ? "Unknown" : json::py_str(*reason);
  return "Embedding backend not available.\nSemantic search will fall back to keyword search.\n\nReason: " + why +
         "\nTo fix: Set HF_TOKEN env var or install " + embedding::kLocalRuntimeName;
}

mcp::Tool index_skills_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "index_skills";
  tool.description_lines = {"Generate embeddings for skills to enable semantic search.",
                            "",
                            "This tool:",
                            "1. Finds skills without embeddings (or all if force=True)",
                            std::string("2. Generates embedding vectors using ") + embedding::kLocalRuntimeName,
                            "3. Stores embeddings on skill nodes in Neo4j",
                            "4. Creates vector index if it doesn't exist",
                            "",
                            "Use this to enable semantic search for skills added directly to Neo4j."};
  tool.params = {{.name = "limit", .type = mcp::Type::integer,
                  .description = "Maximum number of skills to index (default: 100, use -1 for all)",
                  .default_value = std::int64_t{100}},
                 {.name = "force", .type = mcp::Type::boolean,
                  .description = "Re-index skills that already have embeddings", .default_value = false}};
  // A client's cancellation stops the loop between skills; the answer then reports the skills
  // indexed so far, whose vectors are stored.
  tool.cancellation = mcp::Cancellation::cooperative;
  // Order of work: status check, index creation, candidate query, then one embed-and-store per
  // candidate. Exceptions thrown anywhere in the try block are turned into the error answer at the
  // end.
  tool.handler = [context](mcp::Json args, mcp::Call call) -> asio::awaitable<mcp::ToolResult> {
    const std::int64_t limit = args["limit"].get<std::int64_t>();
    const bool force = args["force"].get<bool>();
    std::string failure;
    try {
      // A failing status call gives an empty object, whose flags read false, so the tool answers
      // that no backend is available.
      std::function<json::Value()> ask = []() -> json::Value {
        try {
          return embedding::get_embedding_status();
        } catch (...) {
          return json::Value::object();
        }
      };
      const json::Value status = co_await run_off_the_loop_or_here<json::Value>(std::move(ask));
      if (!flag(status, "hf_api_available") && !flag(status, "local_available")) {
        co_return mcp::ToolResult::success(std::string("Error: No embedding backend available. Set HF_TOKEN or install ") +
                                           embedding::kLocalRuntimeName + ".");
      }
      bolt::Map index_params;
      index_params.set("dimensions", bolt::Value(std::int64_t{embedding::EMBEDDING_DIMENSIONS}));
      std::string create_text = kCreateIndex;
      bolt::QueryConfig create_config = on(*context);
      // Failing to create the index is only logged; indexing goes on.
      auto created = co_await context->driver->execute_query(create_text, std::move(index_params), std::move(create_config));
      if (created.ok()) {
        logger().info("Vector index created or already exists");
      } else {
        logger().warning("Could not create vector index (may already exist): " + created.error().text());
      }

      bolt::Map params;
      // -1 becomes kAllSkills (10000); any other value is passed as given.
      params.set("limit", bolt::Value(limit == -1 ? kAllSkills : limit));
      std::string candidates_text = force ? kCandidatesAll : kCandidatesMissing;
      bolt::QueryConfig candidates_config = on(*context);
      auto found = co_await context->driver->execute_query(candidates_text, std::move(params), std::move(candidates_config));
      // A failed candidate query throws and ends in the "Error indexing skills" answer.
      if (!found.ok()) throw std::runtime_error(found.error().text());
      const std::vector<bolt::Map> candidates = found->maps();
      if (candidates.empty()) {
        co_return mcp::ToolResult::success(force ? "No skills found to index."
                                                 : "No skills found to index. All skills already have embeddings.");
      }
      std::vector<std::string> indexed;
      std::vector<std::string> errors;
      // The progress total is the number of candidates. Skills that fail are never counted, so the
      // last progress can stay below it.
      const double total = static_cast<double>(candidates.size());
      for (const bolt::Map& row : candidates) {
        // Cancellation is checked only before each skill, so an embedding or store already under
        // way finishes first.
        if (call.cancelled()) break;
        const json::Value candidate = bolt::to_json(bolt::Value(row));
        const std::string name = shown(candidate, "name");
        std::string text = _skill_to_embedding_text(candidate);
        // A skill whose text cannot be embedded is listed as an error and the loop moves on to the
        // next one.
        const std::optional<embedding::Vector> vector = co_await embed(std::move(text));
        if (!vector) {
          errors.push_back(name + ": Failed to generate embedding");
          continue;
        }
        bolt::Map store;
        // A row without an id binds null, which matches no node and ends in the "no Skill with id"
        // error below.
        const bolt::Value* id = row.find("id");
        store.set("id", id ? *id : bolt::Value());
        store.set("embedding", vector_value(*vector));
        std::string store_text = kStoreEmbedding;
        bolt::QueryConfig store_config = on(*context);
        auto stored = co_await context->driver->execute_query(store_text, std::move(store), std::move(store_config));
        if (stored.ok() && !sets_a_property(stored->summary)) {
          // The update matched no node (a null id, or the skill went away meanwhile): nothing
          // was stored, so the skill is not counted as indexed.
          errors.push_back(name + ": Failed to store embedding: no Skill with id " + json::py_str(id ? bolt::to_json(*id) : json::Value()));
        } else if (stored.ok()) {
          indexed.push_back(name);
          call.progress(static_cast<double>(indexed.size()), total);
        } else {
          // A failed store keeps the driver's error text for that skill and does not stop the
          // loop.
          errors.push_back(name + ": " + stored.error().text());
        }
      }
      co_return mcp::ToolResult::success(index_report(indexed, errors));
    } catch (const std::exception& e) {
      // Both the logged and the answered text carry the exception's message. The answer is a
      // success result, so the client sees text rather than a tool error.
      failure = e.what();
    }
    logger().error("Error indexing skills: " + failure);
    co_return mcp::ToolResult::success("Error indexing skills: " + failure);
  };
  return tool;
}

mcp::Tool semantic_search_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "semantic_search";
  tool.description_lines = {"Search skills using semantic similarity (vector search).",
                            "",
                            "This finds skills by meaning, not just keywords. For example:",
                            "- \"my container keeps dying\" finds k8s-debug",
                            "- \"make it faster\" finds performance-profiling",
                            "",
                            "Requires skills to be indexed first (use index_skills tool).",
                            "Falls back to keyword search if semantic search unavailable."};
  tool.params = {{.name = "query", .type = mcp::Type::string,
                  .description = "Natural language query for semantic search", .required = mcp::Required::yes},
                 {.name = "limit", .type = mcp::Type::integer, .description = "Maximum results to return (default: 10)",
                  .default_value = std::int64_t{10}}};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    const std::string query = args["query"].get<std::string>();
    const std::int64_t limit = args["limit"].get<std::int64_t>();
    // A failed embedding skips the vector search and goes straight to the keyword search.
    const std::optional<embedding::Vector> vector = co_await embed(query);
    if (vector) {
      bolt::Map params;
      params.set("limit", bolt::Value(limit));
      params.set("embedding", vector_value(*vector));
      std::string search_text = vector_search();
      bolt::QueryConfig search_config = on(*context);
      auto result = co_await context->driver->execute_query(search_text, std::move(params), std::move(search_config));
      if (result.ok()) {
        std::vector<json::Value> rows;
        for (const bolt::Map& row : result->maps()) rows.push_back(bolt::to_json(bolt::Value(row)));
        // An empty vector result also falls through to the keyword search, as does a failed query
        // after it is logged.
        if (!rows.empty()) co_return mcp::ToolResult::success(semantic_listing(query, rows));
      } else {
        logger().warning("Vector search failed, falling back to fulltext: " + result.error().text());
      }
    }
    // The fallback uses the same query and limit as the vector search.
    std::string answer = co_await search_skills_answer(*context, query, limit);
    co_return mcp::ToolResult::success(std::move(answer));
  };
  return tool;
}

mcp::Tool warmup_semantic_tool(std::shared_ptr<const ServerContext>) {
  mcp::Tool tool;
  tool.name = "warmup_semantic";
  tool.description_lines = {"Load the embedding model for semantic search.", "",
                            "Call this to pre-load the model so subsequent semantic searches are fast.",
                            "Also reports the current status of the embedding model.", "",
                            "Use this when you want semantic search ready without the initial delay."};
  tool.handler = [](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
    // The measured time includes waiting for the off-loop work, not only the model load.
    const auto start = std::chrono::steady_clock::now();
    std::function<json::Value()> work = warm_up;
    const json::Value status = co_await run_off_the_loop_or_here<json::Value>(std::move(work));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    co_return mcp::ToolResult::success(warmup_report(status, ms));
  };
  return tool;
}

// Runs warm_up on the calling thread before any request. Whatever the outcome, it only logs, and
// the catch keeps even a failing logger from stopping the start.
void preload_embeddings() noexcept {
  try {
    logger().info("Preloading embedding model (--preload-embeddings flag set)...");
    const json::Value status = warm_up();
    if (flag(status, "available")) {
      logger().info("Embedding ready via " + shown(status, "backend") + " - semantic search ready");
    } else {
      logger().warning("Embedding not available: " + shown(status, "reason") + " - will use fulltext search");
    }
  } catch (...) {
    // The start goes on either way.
  }
}

}  // namespace velmaris::server
