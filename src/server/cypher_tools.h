// The three Cypher tools (schema, read, write) and the operations that shape what they send
// and return: the write-word guard, the schema cleaner, the row sanitiser and the token cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/bolt/value.h"
#include "lib/json/json.h"
#include "lib/mcp/server.h"

namespace velmaris::server {

struct ServerContext;

// Whether `query` holds, as a whole word in any letter case, one of MERGE, CREATE, INSERT,
// SET, DELETE, REMOVE, ADD. Word characters are letters and digits of any script and "_";
// the match is purely textual (string literals, comments, n.set, apoc.create.node count).
// Ill-formed UTF-8 is read as if each bad sequence were U+FFFD.
bool is_write_query(std::string_view query);

// The meta-schema map reduced to "type", "count", non-empty "labels", the "indexed" and
// "type" of each property, and each relationship's "direction", non-empty "labels" and
// filtered "properties"; empty parts are left out, entry order kept. Throws
// std::runtime_error("'type'") for an entry without "type" (or one that is not a map).
json::Value clean_schema(const json::Value& schema);

// The value with every list of `list_limit` or more elements removed: such a list as a map
// entry drops the entry, inside a list it drops the element (as do null elements), and a
// long list itself gives null. Nodes are read as their property maps and sanitised; a
// relationship is kept unchanged (its plain form, endpoints from `nodes`); a path is read as
// its plain list and sanitised; other values come back unchanged. Nested levels always use
// the limit 128.
bolt::Value value_sanitize(const bolt::Value& value, std::size_t list_limit = 128,
                           const bolt::GraphIndex* nodes = nullptr);

// The JSON form of a plain value: bytes, temporal and spatial values as JSON strings of their
// text; graph values as their plain forms.
json::Value to_json_text_form(const bolt::Value& value);

// `text` encoded with cl100k_base (the encoding of the model name "gpt-4"), cut to the first
// `token_limit` tokens when it has more, decoded again. A negative limit drops that many
// tokens from the end, as a slice would.
std::string truncate_string_to_tokens(std::string_view text, std::int64_t token_limit,
                                      std::string_view model = "gpt-4");

// The tool declarations; each handler reads the shared context. A read query whose answer
// takes more than 16 MiB on the wire is refused as it arrives, answered as a tool error, so the
// memory a read holds stays bounded.
mcp::Tool schema_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool read_tool(std::shared_ptr<const ServerContext> context);
mcp::Tool write_tool(std::shared_ptr<const ServerContext> context);

}  // namespace velmaris::server
