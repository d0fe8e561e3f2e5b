// The graph seam of the skill store: open and verify a connection, run one query with
// parameters in a session of its own, read the rows as ordered maps.
//
// Rows and parameters are JSON values (objects keep insertion order), so the searches, the
// renderings and the index file share one value type. The Neo4j adapter is neo4j_graph.h;
// tests use the scripted fake of graph_fake.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"

namespace velmaris::core {

// The three kinds of failure callers tell apart (client errors carry the server's code).
enum class GraphErrorKind { client, database, connection };

struct GraphError {
  GraphErrorKind kind = GraphErrorKind::connection;
  std::string text;  // the text shown to users, e.g. "{code: Neo.ClientError...} {message: ...}"
};

using Rows = std::vector<json::Value>;  // each row an object: column name to value, in order

// Rows, or the error that prevented them.
struct QueryResult {
  std::optional<GraphError> error;
  Rows rows;
  bool ok() const { return !error.has_value(); }
};

// One connection to one database server. Not thread-safe; owned by one caller.
class GraphDriver {
 public:
  virtual ~GraphDriver() = default;
  // Connects and authenticates; nullopt when the server answered.
  virtual std::optional<GraphError> verify_connectivity() = 0;
  // Runs `query` with `parameters` (an object; values are texts, numbers, booleans, null,
  // lists and maps) in a session of its own on `database`, reading every row.
  virtual QueryResult run(const std::string& database, std::string_view query,
                          const json::Value& parameters) = 0;
  // Releases the connection; the driver may not be used afterwards.
  virtual void close() = 0;
};

// A driver, or the reason none could be made (a malformed address).
struct DriverOrError {
  std::unique_ptr<GraphDriver> driver;
  std::optional<GraphError> error;
};

}  // namespace velmaris::core
