/*
 * Adapts the synchronous Bolt client to GraphDriver. JSON parameters are converted into Bolt
 * values, and each query runs in its own session. Every returned record is turned back into a JSON
 * row, one object per record. Bolt errors from creation, verification or a query become GraphError
 * with their kind mapped, and all time limits are fixed when the driver is created.
 */
#include "src/core/neo4j_graph.h"

#include <chrono>
#include <optional>
#include <utility>

#include "lib/bolt/sync_driver.h"

namespace velmaris::core {
namespace {

// The hook runs within the host's 15-second budget, so a server that stops answering at any
// point (mid-query included) may hold the graph work this long at most; the 10-second
// connection time-out fits inside, and the rest of the budget is left for the files.
constexpr auto kGraphBudget = std::chrono::seconds(11);

// Only client and database errors keep their kind; any other Bolt error kind counts as a
// connection failure.
GraphError to_graph_error(const bolt::Error& e) {
  GraphErrorKind kind = GraphErrorKind::connection;
  if (e.kind == bolt::ErrorKind::client) kind = GraphErrorKind::client;
  if (e.kind == bolt::ErrorKind::database) kind = GraphErrorKind::database;
  return GraphError{kind, e.text()};
}

// Converts recursively and keeps object key order; null and any type not listed below become a
// Bolt null.
bolt::Value to_bolt(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      return bolt::Value(v.get<bool>());
    case json::Value::value_t::number_integer:
      return bolt::Value(v.get<std::int64_t>());
    // Unsigned integers are sent as signed 64-bit values.
    case json::Value::value_t::number_unsigned:
      return bolt::Value(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    case json::Value::value_t::number_float:
      return bolt::Value(v.get<double>());
    case json::Value::value_t::string:
      return bolt::Value(v.get<std::string>());
    case json::Value::value_t::array: {
      bolt::List list;
      list.reserve(v.size());
      for (const auto& item : v) list.push_back(to_bolt(item));
      return bolt::Value(std::move(list));
    }
    case json::Value::value_t::object: {
      bolt::Map map;
      for (const auto& [key, item] : v.items()) map.set(key, to_bolt(item));
      return bolt::Value(std::move(map));
    }
    default:
      return bolt::Value(nullptr);
  }
}

class Neo4jGraph final : public GraphDriver {
 public:
  explicit Neo4jGraph(bolt::SyncDriver driver) : driver_(std::move(driver)) {}

  std::optional<GraphError> verify_connectivity() override {
    bolt::Status s = driver_->verify_connectivity();
    if (s.ok()) return std::nullopt;
    return to_graph_error(s.error());
  }

  QueryResult run(const std::string& database, std::string_view query,
                  const json::Value& parameters) override {
    bolt::Map params;
    // A parameters value that is not an object sends an empty map rather than failing.
    if (parameters.is_object()) {
      for (const auto& [key, item] : parameters.items()) params.set(key, to_bolt(item));
    }
    auto session = driver_->session(database);
    auto result = session.run(query, params);
    QueryResult out;
    // On failure the rows stay empty, so callers check ok() before reading them.
    if (!result.ok()) {
      out.error = to_graph_error(result.error());
      return out;
    }
    const std::size_t n = result->records().size();
    out.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each record goes through a Bolt map into JSON, giving one object row per record in result
      // order.
      out.rows.push_back(bolt::to_json(bolt::Value(result->record_map(i))));
    }
    return out;
  }

  void close() override {
    if (driver_) driver_->close();
  }

 private:
  std::optional<bolt::SyncDriver> driver_;
};

}  // namespace

DriverOrError create_neo4j_driver(const config::Neo4jSettings& settings) {
  bolt::SyncDriverConfig config;
  config.connection_timeout = std::chrono::seconds(10);
  config.max_lifetime = std::chrono::seconds(60);
  // The deadline is taken now, at creation, and shared by every later call, so the 11 seconds
  // count from here rather than from each query.
  config.deadline = std::chrono::steady_clock::now() + kGraphBudget;
  auto created = bolt::SyncDriver::create(settings.uri, bolt::Auth{settings.username, settings.password},
                                          config);
  DriverOrError out;
  if (!created.ok()) {
    out.error = to_graph_error(created.error());
    return out;
  }
  out.driver = std::make_unique<Neo4jGraph>(std::move(created).value());
  return out;
}

}  // namespace velmaris::core
