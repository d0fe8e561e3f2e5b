// A scripted GraphDriver for unit tests: answers queries from a queue and records every call.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "src/core/graph.h"

namespace velmaris::core::testing {

class ScriptedGraph final : public GraphDriver {
 public:
  struct Call {
    std::string database;
    std::string query;
    json::Value parameters;
  };
  // What the test can inspect after the driver was handed away (shared with the driver).
  struct Log {
    std::vector<Call> calls;
    int verifications = 0;
    int closes = 0;
  };

  ScriptedGraph() : log_(std::make_shared<Log>()) {}

  // The answer of the next query, in order.
  ScriptedGraph& then_rows(Rows rows) {
    script_.push_back(QueryResult{std::nullopt, std::move(rows)});
    return *this;
  }
  ScriptedGraph& then_error(GraphErrorKind kind, std::string text) {
    script_.push_back(QueryResult{GraphError{kind, std::move(text)}, {}});
    return *this;
  }
  ScriptedGraph& fail_verification(std::string text) {
    verify_error_ = GraphError{GraphErrorKind::connection, std::move(text)};
    return *this;
  }
  std::shared_ptr<Log> log() const { return log_; }

  std::optional<GraphError> verify_connectivity() override {
    ++log_->verifications;
    return verify_error_;
  }
  // A query beyond the script fails with a client error naming it, so the test sees it.
  QueryResult run(const std::string& database, std::string_view query,
                  const json::Value& parameters) override {
    log_->calls.push_back({database, std::string(query), parameters});
    if (script_.empty()) {
      return QueryResult{GraphError{GraphErrorKind::client, "unscripted query"}, {}};
    }
    QueryResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  void close() override { ++log_->closes; }

 private:
  std::deque<QueryResult> script_;
  std::optional<GraphError> verify_error_;
  std::shared_ptr<Log> log_;
};

}  // namespace velmaris::core::testing
