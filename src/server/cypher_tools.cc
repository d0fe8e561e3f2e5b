/*
 * Builds three MCP tools that run Cypher through a bolt driver: one for the schema, one for reads
 * and one for writes, each capturing a shared ServerContext in its handler coroutine. The read and
 * write tools first pass the query through is_write_query, which repairs the text to UTF-8 and
 * searches it caselessly for write keywords with one process-wide PCRE2 pattern. JSON parameters
 * become bolt maps through json_to_bolt. Read rows are indexed for their nodes, trimmed by
 * value_sanitize, converted by to_json_text_form, dumped and optionally token-truncated.
 * Database-side failures return a tool error carrying the query and params, while other exceptions
 * are caught and reported after the try block.
 */
#include "src/server/cypher_tools.h"

// pcre2.h requires the code unit width to be defined before inclusion; 8 selects the API for UTF-8
// byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/tokenizer/tokenizer.h"
#include "src/config/server_config.h"
#include "src/server/server.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// The write words as whole words: not preceded or followed by a letter, digit or "_" of any
// script. Spelled out rather than \b so the word class does not change with the PCRE2 version.
constexpr const char* kWritePattern =
    R"((?<![\p{L}\p{N}_])(?:MERGE|CREATE|INSERT|SET|DELETE|REMOVE|ADD)(?![\p{L}\p{N}_]))";

// Owns one compiled pattern and frees it in the destructor, so copying is deleted to keep two
// objects from freeing the same code.
class WritePattern {
 public:
  // PCRE2_UCP makes \p{L} and \p{N} cover every script, and PCRE2_CASELESS lets "merge" or "Set"
  // match as well as the upper-case forms.
  WritePattern() {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWritePattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &code, &offset, nullptr);
    // A compile failure throws out of the constructor; write_pattern() then lets it propagate, and
    // the next call tries to build the pattern again.
    if (code_ == nullptr) throw std::logic_error("write-word pattern does not compile");
    // JIT is optional: jit_ is set only when JIT compilation returns 0, and otherwise matching
    // falls back to the interpreter.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~WritePattern() { pcre2_code_free(code_); }
  WritePattern(const WritePattern&) = delete;
  WritePattern& operator=(const WritePattern&) = delete;

  // `text` must be well-formed UTF-8.
  bool found_in(std::string_view text) const {
    // Match data is made per call, so concurrent callers of the shared const pattern never share
    // match state.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) throw std::bad_alloc();
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The subject is taken as bytes with an explicit length, so an embedded NUL does not end the
    // search early.
    int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), 0, 0, data, nullptr)
                  : pcre2_match(code_, subject, text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    // Only the return code is needed, which is why the match data can be freed first; 0 still
    // means a match whose offsets did not fit.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Other negative codes, such as exceeded match limits, throw instead of answering false, so a
    // failed check is never read as "no write word".
    throw std::runtime_error("write-word match failed with PCRE2 code " + std::to_string(rc));
  }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// Built on first use; initialisation of a function-local static is thread-safe, so concurrent
// first calls compile the pattern once.
const WritePattern& write_pattern() {
  static const WritePattern pattern;
  return pattern;
}


// Yields null for a non-object or a missing key, so callers can probe arbitrary JSON without type
// checks. The pointer is valid only while `object` lives.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Property name -> {"indexed", "type"} as present; properties with neither left out.
json::Value clean_properties(const json::Value* properties) {
  json::Value out = json::Value::object();
  // A null or non-object input gives an empty object, which callers treat as "leave out
  // properties".
  if (properties == nullptr || !properties->is_object()) return out;
  for (const auto& [name, info] : properties->items()) {
    json::Value kept = json::Value::object();
    if (const json::Value* indexed = member(info, "indexed")) kept["indexed"] = *indexed;
    if (const json::Value* type = member(info, "type")) kept["type"] = *type;
    // An entry such as {"existence": false} keeps nothing and is dropped, not stored as {}.
    if (!kept.empty()) out[name] = std::move(kept);
  }
  return out;
}

// Lists with this many elements or more are dropped: 127 elements are kept, 128 are not.
constexpr std::size_t kNestedLimit = 128;

// The most bytes a read query's answer may take on the wire. The answer is held, copied into
// rows and JSON text and tokenised, each costing a multiple of this; a larger one is refused.
constexpr std::size_t kMaxReadResultBytes = 16 * 1024 * 1024;

// Declared ahead because sanitize_map and sanitize_list recurse into each other through
// value_sanitize.
bolt::Value sanitize_list(const bolt::List& list, std::size_t limit, const bolt::GraphIndex* nodes);

bolt::Value sanitize_map(const bolt::Map& map, const bolt::GraphIndex* nodes) {
  bolt::Map out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) {
    if (const auto* list = value.get_if<bolt::List>()) {
      // An over-long list removes its key from the map entirely instead of leaving a null; nested
      // values always use kNestedLimit, not the caller's limit.
      if (list->size() >= kNestedLimit) continue;
      out.set(key, sanitize_list(*list, kNestedLimit, nodes));
    } else {
      out.set(key, value_sanitize(value, kNestedLimit, nodes));
    }
  }
  return out;
}

bolt::Value sanitize_list(const bolt::List& list, std::size_t limit, const bolt::GraphIndex* nodes) {
  // Returns null for an over-long list. Inside a parent list that null is then filtered out at
  // 112, and at the top level it becomes the result.
  if (list.size() >= limit) return nullptr;
  bolt::List out;
  out.reserve(list.size());
  for (const bolt::Value& element : list) {
    bolt::Value kept = value_sanitize(element, kNestedLimit, nodes);
    // Removes nulls of every origin, so [1, null, 2] becomes [1, 2].
    if (!kept.is_null()) out.push_back(std::move(kept));
  }
  return out;
}

// Python's repr of a bytes value: b'..' with \\, \', \t \n \r and \xNN for the rest outside
// printable ASCII.
std::string bytes_repr(const bolt::Bytes& bytes) {
  // Example: bytes 41 27 0a ff give b'A\'\n\xff'.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b'";
  for (std::uint8_t b : bytes) {
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '\'';
  return out;
}

bolt::Map json_to_map(const json::Value& object);

// Maps each JSON kind onto the matching bolt kind, recursing through arrays and objects.
bolt::Value json_to_bolt(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return nullptr;
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Bolt integers are signed 64-bit, so 9223372036854775807 converts and 9223372036854775808
      // throws.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("Integer out of range: " + std::to_string(u));
      }
      return static_cast<std::int64_t>(u);
    }
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::array: {
      bolt::List list;
      list.reserve(v.size());
      for (const auto& e : v) list.push_back(json_to_bolt(e));
      return list;
    }
    case json::Value::value_t::object: return json_to_map(v);
    // Any remaining JSON kind, such as binary, has no bolt counterpart and is rejected.
    default: throw std::invalid_argument("a parameter value has no Cypher form");
  }
}

bolt::Map json_to_map(const json::Value& object) {
  bolt::Map map;
  for (const auto& [key, value] : object.items()) map.set(key, json_to_bolt(value));
  return map;
}

// Every kind except connection counts as a database error. The tools report these as "Neo4j Error"
// with the query attached, and they rethrow connection errors to the generic path.
bool is_database_error(const bolt::Error& e) { return e.kind != bolt::ErrorKind::connection; }

// "{query}\n{params}" as the read and write tools append them to their error texts.
std::string query_context(const std::string& query, const json::Value& params) {
  // Starts with a newline so the query sits on its own line beneath the error text, followed by
  // the params rendered through py_str.
  return "\n" + query + "\n" + json::py_str(params);
}

vlog::Logger& logger() { return config::server_logger(); }

std::vector<std::string> cypher_lines(const char* first) { return {first}; }

// Declares the query string as a required argument.
mcp::Param query_param() {
  return {.name = "query", .type = mcp::Type::string, .description = "The Cypher query to execute.",
          .required = mcp::Required::yes};
}

// Optional, with an empty object as its declared default.
mcp::Param params_param() {
  return {.name = "params", .type = mcp::Type::object, .description = "The parameters to pass to the Cypher query.",
          .default_value = json::Value::object()};
}

}  // namespace

bool is_write_query(std::string_view query) {
  // Repairing first satisfies found_in's UTF-8 precondition. "MATCH (n) SET n.x = 1" is a write;
  // "RETURN n.offset" is not, because the "f" before "set" is a letter.
  return write_pattern().found_in(tokenizer::repair_utf8(query));
}

json::Value clean_schema(const json::Value& schema) {
  json::Value cleaned = json::Value::object();
  // A non-object schema, or an entry without "type", throws; the schema tool catches this and
  // reports it as an unexpected error.
  if (!schema.is_object()) throw std::runtime_error("the meta-schema is not a map");
  for (const auto& [key, entry] : schema.items()) {
    const json::Value* type = member(entry, "type");
    if (type == nullptr) throw std::runtime_error("'type'");
    json::Value out = json::Value::object();
    out["type"] = *type;
    if (const json::Value* count = member(entry, "count")) out["count"] = *count;
    // Labels are kept only when truthy, so an empty label list is dropped.
    if (const json::Value* labels = member(entry, "labels"); labels != nullptr && json::truthy(*labels)) {
      out["labels"] = *labels;
    }
    json::Value properties = clean_properties(member(entry, "properties"));
    if (!properties.empty()) out["properties"] = std::move(properties);
    const json::Value* relationships = member(entry, "relationships");
    // Relationships are kept only as a non-empty object, and a relationship left with nothing
    // after cleaning is omitted.
    if (relationships != nullptr && relationships->is_object() && !relationships->empty()) {
      json::Value kept = json::Value::object();
      for (const auto& [name, rel] : relationships->items()) {
        json::Value r = json::Value::object();
        if (const json::Value* direction = member(rel, "direction")) r["direction"] = *direction;
        if (const json::Value* labels = member(rel, "labels"); labels != nullptr && json::truthy(*labels)) {
          r["labels"] = *labels;
        }
        json::Value rel_properties = clean_properties(member(rel, "properties"));
        if (!rel_properties.empty()) r["properties"] = std::move(rel_properties);
        if (!r.empty()) kept[name] = std::move(r);
      }
      if (!kept.empty()) out["relationships"] = std::move(kept);
    }
    cleaned[key] = std::move(out);
  }
  return cleaned;
}

// Dispatches on kind: maps and lists are filtered, a node is reduced to its property map, and
// scalars pass through unchanged. `nodes` is forwarded so that to_plain can look up endpoints.
bolt::Value value_sanitize(const bolt::Value& value, std::size_t list_limit, const bolt::GraphIndex* nodes) {
  switch (value.kind()) {
    case bolt::Kind::map: return sanitize_map(*value.get_if<bolt::Map>(), nodes);
    case bolt::Kind::node: return sanitize_map(value.get_if<bolt::Node>()->properties, nodes);
    case bolt::Kind::list: return sanitize_list(*value.get_if<bolt::List>(), list_limit, nodes);
    case bolt::Kind::path: {
      bolt::Value plain = bolt::to_plain(value, nodes);
      // The plain form of a path is read as a List and then filtered like any other list, with the
      // caller's limit.
      return sanitize_list(*plain.get_if<bolt::List>(), list_limit, nodes);
    }
    // A relationship is a fixed triple, not a list to sanitise; its maps stay as they are.
    case bolt::Kind::relationship: return bolt::to_plain(value, nodes);
    default: return value;
  }
}

json::Value to_json_text_form(const bolt::Value& value) {
  switch (value.kind()) {
    // JSON has no bytes type, so bytes become their repr text.
    case bolt::Kind::bytes: return bytes_repr(*value.get_if<bolt::Bytes>());
    case bolt::Kind::list: {
      json::Value out = json::Value::array();
      for (const bolt::Value& e : *value.get_if<bolt::List>()) out.push_back(to_json_text_form(e));
      return out;
    }
    case bolt::Kind::map: {
      json::Value out = json::Value::object();
      for (const auto& [k, v] : *value.get_if<bolt::Map>()) out[k] = to_json_text_form(v);
      return out;
    }
    case bolt::Kind::node:
    case bolt::Kind::relationship:
    case bolt::Kind::unbound_relationship:
    // Graph values are flattened with to_plain and walked again, this time without a node index.
    case bolt::Kind::path: return to_json_text_form(bolt::to_plain(value));
    // Scalars and the temporal and spatial values (as their text) in bolt's own JSON form.
    default: return bolt::to_json(value);
  }
}

std::string truncate_string_to_tokens(std::string_view text, std::int64_t token_limit, std::string_view model) {
  // Only "gpt-4" is accepted, and the cl100k_base encoding is used for it.
  if (model != "gpt-4") throw std::invalid_argument("no encoding known for model " + std::string(model));
  if (token_limit >= 0) return tokenizer::truncate_to_tokens(text, static_cast<std::size_t>(token_limit));
  const tokenizer::Encoding& encoding = tokenizer::cl100k_base();
  std::vector<std::uint32_t> tokens = encoding.encode(text);
  // A negative limit drops tokens from the end: -3 gives drop 3, so 10 tokens keep 7 and 3 or
  // fewer leave an empty string. Adding 1 before negating keeps INT64_MIN from overflowing.
  const auto drop = static_cast<std::size_t>(-(token_limit + 1)) + 1;
  tokens.resize(tokens.size() > drop ? tokens.size() - drop : 0);
  return encoding.decode(tokens);
}

mcp::Tool schema_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "get_neo4j_schema";
  tool.description_lines = {
      "Returns nodes, their properties (with types and indexed flags), and relationships",
      "using APOC's schema inspection.",
      "",
      "You should only provide a `sample_size` value if requested by the user, or tuning the retrieval performance.",
      "",
      "Performance Notes:",
      "    - If `sample_size` is not provided, uses the server's default sample setting defined in the server configuration.",
      "    - If retrieving the schema times out, try lowering the sample size, e.g. `sample_size=100`.",
      "    - To sample the entire graph use `sample_size=-1`."};
  tool.params = {{.name = "sample_size", .type = mcp::Type::integer,
                  .description = "The sample size used to infer the graph schema. Larger samples are slower, but "
                                 "more accurate. Smaller samples are faster, but might miss information.",
                  .default_value = context->default_sample_size}};
  tool.annotations = mcp::Annotations{"Get Neo4j Schema", true, false, true, true};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::int64_t n = args["sample_size"].get<std::int64_t>();
    // 0 is replaced by the server default; other values, including -1, pass through unchanged.
    if (n == 0) n = context->default_sample_size;
    logger().info("Running `get_neo4j_schema` with sample size " + std::to_string(n) + ".");
    // The sample size is an integer written into the text; nothing else of the caller's is.
    std::string query = "CALL apoc.meta.schema({sample: " + std::to_string(n) + "}) YIELD value RETURN value";
    std::string unexpected;
    try {
      bolt::QueryConfig config;
      config.database = context->database;
      config.routing = bolt::Routing::read;
      // Uses read routing and sends no parameters, because the query text already carries the
      // sample size.
      auto result = co_await context->driver->execute_query(std::move(query), {}, std::move(config));
      if (!result.ok()) {
        const bolt::Error& e = result.error();
        const std::string text = e.text();
        if (e.kind == bolt::ErrorKind::client) {
          // A missing procedure is taken to mean the APOC plugin is absent, and a dedicated
          // message is returned.
          if (text.find("Neo.ClientError.Procedure.ProcedureNotFound") != std::string::npos) {
            co_return mcp::ToolResult::error(
                "Neo4j Client Error: This instance of Neo4j does not have the APOC plugin installed. Please "
                "install and enable the APOC plugin to use the `get_neo4j_schema` tool.");
          }
          co_return mcp::ToolResult::error("Neo4j Client Error: " + text);
        }
        if (e.kind == bolt::ErrorKind::database) co_return mcp::ToolResult::error("Neo4j Error: " + text);
        // Errors that are neither client nor database errors go to the catch, where they are
        // logged and returned as unexpected.
        throw std::runtime_error(text);
      }
      std::vector<bolt::Map> rows = result->maps();
      // An empty result or a row without "value" throws, so the message seen by the caller is that
      // text.
      if (rows.empty()) throw std::runtime_error("the schema query returned no rows");
      const bolt::Value* value = rows.front().find("value");
      if (value == nullptr) throw std::runtime_error("'value'");
      co_return mcp::ToolResult::success(json::dumps(clean_schema(bolt::to_json(*value))));
    } catch (const std::exception& e) {
      unexpected = e.what();
    }
    logger().error("Error retrieving Neo4j database schema: " + unexpected);
    co_return mcp::ToolResult::error("Unexpected Error: " + unexpected);
  };
  return tool;
}

mcp::Tool read_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "read_neo4j_cypher";
  tool.description_lines = cypher_lines("Execute a read Cypher query on the neo4j database.");
  tool.params = {query_param(), params_param()};
  tool.annotations = mcp::Annotations{"Read Neo4j Cypher", true, false, true, true};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::string query = args["query"].get<std::string>();
    const json::Value params = args["params"];
    // Rejected before anything reaches the driver. Any write word anywhere in the text blocks the
    // query.
    if (is_write_query(query)) co_return mcp::ToolResult::error("Only MATCH queries are allowed for read-query");
    std::string failure;
    try {
      bolt::QueryConfig config;
      config.database = context->database;
      config.routing = bolt::Routing::read;
      config.timeout_seconds = static_cast<double>(context->read_timeout);
      config.max_result_bytes = kMaxReadResultBytes;
      // Reads get the configured timeout and the byte cap; params are converted here, so a bad
      // value throws into the catch below.
      auto result = co_await context->driver->execute_query(query, json_to_map(params), std::move(config));
      if (!result.ok()) {
        const bolt::Error& e = result.error();
        if (!is_database_error(e)) throw std::runtime_error(e.text());
        const std::string tail = e.text() + query_context(query, params);
        logger().error("Neo4j Error executing read query: " + tail);
        co_return mcp::ToolResult::error("Neo4j Error: " + tail);
      }
      // Relationships in the rows find their endpoints among the nodes of the whole result.
      bolt::GraphIndex nodes;
      // Every value of every record is indexed before any row is sanitised, so a relationship in
      // one row can resolve an endpoint node that appears only in a later row.
      for (const bolt::List& record : result->records) {
        for (const bolt::Value& v : record) nodes.add(v);
      }
      json::Value rows = json::Value::array();
      // The 128 passed here is the same value as kNestedLimit.
      for (const bolt::Map& row : result->maps()) rows.push_back(to_json_text_form(value_sanitize(row, 128, &nodes)));
      std::string text = json::dumps(rows);
      // An unset limit or 0 leaves the text whole; a negative limit trims from the end, as
      // truncate_string_to_tokens describes.
      if (context->token_limit && *context->token_limit != 0) {
        text = truncate_string_to_tokens(text, *context->token_limit);
      }
      co_return mcp::ToolResult::success(std::move(text));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::string tail = failure + query_context(query, params);
    logger().error("Error executing read query: " + tail);
    co_return mcp::ToolResult::error("Error: " + tail);
  };
  return tool;
}

mcp::Tool write_tool(std::shared_ptr<const ServerContext> context) {
  mcp::Tool tool;
  tool.name = "write_neo4j_cypher";
  tool.description_lines = cypher_lines("Execute a write Cypher query on the neo4j database.");
  tool.params = {query_param(), params_param()};
  tool.annotations = mcp::Annotations{"Write Neo4j Cypher", false, true, false, true};
  tool.handler = [context](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
    std::string query = args["query"].get<std::string>();
    const json::Value params = args["params"];
    // The inverse gate: text with no write word is refused here.
    if (!is_write_query(query)) co_return mcp::ToolResult::error("Only write queries are allowed for write-query");
    std::string failure;
    try {
      bolt::QueryConfig config;
      config.database = context->database;
      // Write routing, with no timeout or result cap set, unlike the read tool.
      config.routing = bolt::Routing::write;
      auto result = co_await context->driver->execute_query(query, json_to_map(params), std::move(config));
      if (!result.ok()) {
        const bolt::Error& e = result.error();
        if (!is_database_error(e)) throw std::runtime_error(e.text());
        const std::string tail = e.text() + query_context(query, params);
        logger().error("Neo4j Error executing write query: " + tail);
        co_return mcp::ToolResult::error("Neo4j Error: " + tail);
      }
      json::Value counters = json::Value::object();
      // Result rows are ignored; only the summary counters are returned, as one JSON object.
      for (const auto& [name, value] : result->summary.counters) counters[name] = bolt::to_json(value);
      co_return mcp::ToolResult::success(json::dumps(counters));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::string tail = failure + query_context(query, params);
    logger().error("Error executing write query: " + tail);
    co_return mcp::ToolResult::error("Error: " + tail);
  };
  return tool;
}

}  // namespace velmaris::server
