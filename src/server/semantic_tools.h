// The semantic index tools: index_skills, semantic_search and warmup_semantic, and the
// embedding warm-up of the server start.
//
// Every embedding call (and the warm-up) runs on a thread of its own and is awaited on the
// loop, so other tool calls are served while a vector is made; the graph queries run on the
// shared driver as usual. Each tool answers with one text and reports its failures in it.
//
// index_skills reports progress (skills indexed so far, of the candidates found) to a client
// that sends a progress token, and a client's cancellation stops it between two skills: it
// then answers with what it indexed, and every vector it stored stays.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/mcp/server.h"

namespace velmaris::server {

struct ServerContext;

// The text embedded for a skill: name, title, description and the first 500 characters of
// content (absent or null counts as empty), then the non-empty tags list joined by spaces;
// the non-empty parts joined by single spaces.
std::string _skill_to_embedding_text(const json::Value& skill);

// The answer of index_skills once every candidate was tried: the first 20 indexed names (and
// how many more), the error count and the first 5 errors.
std::string index_report(const std::vector<std::string>& indexed, const std::vector<std::string>& errors);

// The answer of semantic_search for the vector query's rows (name, title, description,
// subjects, tags, score); `rows` is not empty.
std::string semantic_listing(std::string_view query, const std::vector<json::Value>& rows);

// The answer of warmup_semantic for the warm-up's map and its time in milliseconds.
std::string warmup_report(const json::Value& status, double milliseconds);

mcp::Tool index_skills_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool semantic_search_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool warmup_semantic_tool(std::shared_ptr<const ServerContext> context);

// Step 3 of the server start with --preload-embeddings: warms the embedding backend up and
// logs the outcome on mcp_velmaris. Never throws; the start goes on either way.
void preload_embeddings() noexcept;

}  // namespace velmaris::server
