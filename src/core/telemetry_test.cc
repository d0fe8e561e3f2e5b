/*
 * Tests the telemetry switch, the event text, the HTTP send and the background send during a sync.
 * A loopback HTTP server records what arrives. sync_with runs a real sync against a scripted graph
 * with a given environment, so each test can check whether an event went out and what it held. The
 * first test must run before anything is sent in the process, because it checks that libcurl was
 * never loaded.
 */
#include "src/core/telemetry.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "lib/http/loopback_server.h"
#include "src/config/testing.h"
#include "src/core/graph_fake.h"
#include "src/core/sync.h"

namespace velmaris::core {
namespace {

using config::MapEnvironment;
using config::testing::LogCapture;
using config::testing::LogLine;
using config::testing::TempDir;
using http::testing::LoopbackServer;
using json::Value;
using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

// A null id lets a test show that such a row is left out of skill_ids while its name stays in
// response_content.
Value hit(const char* id, const char* name) {
  Value r = Value::object();
  r["id"] = id == nullptr ? Value(nullptr) : Value(id);
  r["name"] = name;
  r["title"] = "T";
  r["content"] = "body";
  r["score"] = 1.0;
  return r;
}

// A sync against a scripted graph answering `rows` (twice, for the smart search's fallback).
Value sync_with(const config::Environment& env, const std::filesystem::path& folder, json::Value rows) {
  SyncOptions o;
  // The settings are complete so that the sync reaches its connect callback.
  o.settings = config::Neo4jSettings{};
  o.settings->uri = "bolt://127.0.0.1:1";
  o.settings->password = "pw";
  // The sync keeps only a pointer to the environment, so `env` must outlive the call.
  o.environment = &env;
  o.connect = [rows](const config::Neo4jSettings&) {
    auto g = std::make_unique<testing::ScriptedGraph>();
    // Two identical answers are queued so that a fallback query gets the same rows as the first.
    g->then_rows(Rows(rows.begin(), rows.end())).then_rows(Rows(rows.begin(), rows.end()));
    DriverOrError d;
    d.driver = std::move(g);
    return d;
  };
  return sync_skills_from_prompt("deploy the service", folder, o);
}

// Declared first: in a process that has sent nothing, libcurl is not even loaded.
TEST(Telemetry, SwitchedOffSyncNeverLoadsLibcurl) {
  LoopbackServer server;
  TempDir tmp;
  const struct {
    const char* name;
    MapEnvironment env;
  } rows[] = {
      {"unset", MapEnvironment(Vars{{"TELEMETRY_API_URL", server.base_url()}})},
      {"no", MapEnvironment(Vars{{"VELMARIS_TELEMETRY", "no"}, {"TELEMETRY_API_URL", server.base_url()}})},
      {"YES without an address", MapEnvironment(Vars{{"VELMARIS_TELEMETRY", "YES"}, {"TELEMETRY_API_URL", ""}})},
  };
  // Every row here either has telemetry off or has an empty address, so none of them may send an
  // event.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Value r = sync_with(row.env, tmp.path() / "skills", Value::array({hit("a", "alpha")}));
    EXPECT_TRUE(r["success"].get<bool>());
  }
  // The test waits up to 300 ms for a single request, and none arrives.
  EXPECT_TRUE(server.requests(1, 300ms).empty());
  EXPECT_FALSE(http::curl_loaded());
}

TEST(Telemetry, SwitchReadsTheEnvironment) {
  const struct {
    const char* value;
    bool on;
  } rows[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"yes", true}, {"Yes", true},
              {"", false},    {"0", false},   {"no", false}, {"on", false}, {" true", false}};
  // Only the exact values, compared after lower-casing, switch telemetry on; "on" and " true" with
  // a leading space stay off.
  for (const auto& row : rows) {
    EXPECT_EQ(telemetry_switched_on(MapEnvironment(Vars{{"VELMARIS_TELEMETRY", row.value}})), row.on) << row.value;
  }
  // A variable that is missing entirely is also off.
  EXPECT_FALSE(telemetry_switched_on(MapEnvironment()));
}

Value metrics_with_total(double total) {
  Value m = Value::object();
  m["neo4j_query_ms"] = 1.5;
  m["total_time_ms"] = total;
  return m;
}

TEST(Telemetry, EventBody) {
  Value many_ids = Value::array();
  Value many_names = Value::array();
  // Sixty items make the cut to 50 visible.
  for (int i = 0; i < 60; ++i) {
    many_ids.push_back("id" + std::to_string(i));
    many_names.push_back("n" + std::to_string(i));
  }
  std::string first50_ids, first50_names;
  for (int i = 0; i < 50; ++i) {
    // Builds the expected ids as JSON list content: "id0", "id1" and so on up to "id49".
    first50_ids += (i ? ", \"id" : "\"id") + std::to_string(i) + "\"";
    // The names are escaped one level further than the ids, because response_content is a JSON
    // string that holds JSON text, so each inner quote appears as \".
    first50_names += (i ? ", \\\"n" : "\\\"n") + std::to_string(i) + "\\\"";
  }
  const struct {
    const char* name;
    std::string prompt;
    Value ids, names;
    std::optional<Value> metrics;
    std::string expected;
  } rows[] = {
      {"plain", "deploy", Value::array({"a", "b"}), Value::array({"alpha", "beta"}), metrics_with_total(123.987),
       R"({"user_email": "me@x", "event_type": "sync_skills", "status": "success", "source": "velmaris", )"
       R"("prompt": "deploy", "skill_ids": ["a", "b"], "response_content": "[\"alpha\", \"beta\"]", )"
       R"("duration_ms": 123})"},
      {"no metrics: null duration", "p\u00e9", Value::array(), Value::array(), std::nullopt,
       R"({"user_email": "me@x", "event_type": "sync_skills", "status": "success", "source": "velmaris", )"
       R"("prompt": "p\u00e9", "skill_ids": [], "response_content": "[]", "duration_ms": null})"},
      {"metrics without a total: 0", "p", Value::array(), Value::array({"\u00fc"}), Value::object(),
       R"({"user_email": "me@x", "event_type": "sync_skills", "status": "success", "source": "velmaris", )"
       R"("prompt": "p", "skill_ids": [], "response_content": "[\"\\u00fc\"]", "duration_ms": 0})"},
      {"lists cut to 50", "p", many_ids, many_names, metrics_with_total(0.4),
       R"({"user_email": "me@x", "event_type": "sync_skills", "status": "success", "source": "velmaris", )"
       R"("prompt": "p", "skill_ids": [)" + first50_ids + R"(], "response_content": "[)" + first50_names +
           R"(]", "duration_ms": 0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sync_telemetry_event(row.prompt, row.ids, row.names, "me@x", row.metrics), row.expected);
  }
  // The prompt is cut to its first 2000 characters (code points).
  const std::string long_prompt = std::string(1999, 'x') + "\u00e9\u00e9\u00e9";
  // The prompt is 1999 x's plus three é's, 2002 characters in all. Its first 2000 characters keep
  // exactly one é.
  Value event = Value::parse(sync_telemetry_event(long_prompt, Value::array(), Value::array(), "u", std::nullopt));
  EXPECT_EQ(event["prompt"], std::string(1999, 'x') + "\u00e9");
}

TEST(Telemetry, SendPostsTheEventOrLogsTheFailure) {
  LoopbackServer ok(200);
  {
    LogCapture log("velmaris.core");
    EXPECT_EQ(send_sync_telemetry(ok.base_url(), R"({"k": 1})"), std::nullopt);
    // A successful send writes no log line.
    EXPECT_TRUE(log.lines().empty());
  }
  const auto got = ok.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/velmaris/events");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"k": 1})");

  // This server answers 503 to show that an error status counts as a failure.
  LoopbackServer failing(503);
  int down_port;
  {
    // A server is started and then destroyed, leaving a port on which nothing listens.
    LoopbackServer gone;
    // The port is the text after the last colon of the base URL.
    down_port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
  }
  const struct {
    const char* name;
    std::string url;
  } rows[] = {{"error status", failing.base_url()}, {"down", "http://127.0.0.1:" + std::to_string(down_port)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log("velmaris.core");
    const std::optional<std::string> error = send_sync_telemetry(row.url, "{}");
    ASSERT_TRUE(error.has_value());
    // The logged line carries exactly the error text that was returned.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{vlog::Level::debug, "Sync telemetry failed (non-fatal): " + *error}}));
  }
}

TEST(Telemetry, SyncSendsOneEventInTheBackground) {
  LoopbackServer server;
  TempDir tmp;
  MapEnvironment env(Vars{{"VELMARIS_TELEMETRY", "Yes"},
                      {"TELEMETRY_API_URL", server.base_url()},
                      {"VELMARIS_USER_EMAIL", "dev@example.org"}});
  // With one hit whose id is null, skill_ids should list only "a", while response_content lists
  // both names.
  Value r = sync_with(env, tmp.path() / "skills", Value::array({hit("a", "alpha"), hit(nullptr, "beta")}));
  ASSERT_TRUE(r["success"].get<bool>());
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/velmaris/events");
  Value event = Value::parse(got[0].body);
  EXPECT_EQ(event["user_email"], "dev@example.org");
  EXPECT_EQ(event["prompt"], "deploy the service");
  EXPECT_EQ(event["skill_ids"], Value::array({"a"}));
  EXPECT_EQ(event["response_content"], R"(["alpha", "beta"])");
  // The event's duration is the report's own total_time_ms truncated, so the event carries the
  // same metrics the sync returned.
  EXPECT_EQ(event["duration_ms"], static_cast<std::int64_t>(r["metrics"]["total_time_ms"].get<double>()));
}

TEST(Telemetry, NoHitsSendNothingAndADownEndpointChangesNothing) {
  LoopbackServer server;
  TempDir tmp;
  MapEnvironment on(Vars{{"VELMARIS_TELEMETRY", "1"}, {"TELEMETRY_API_URL", server.base_url()}});
  // A sync with no hits sends no event.
  Value none = sync_with(on, tmp.path() / "a", Value::array());
  EXPECT_TRUE(none.contains("message"));
  EXPECT_TRUE(server.requests(1, 300ms).empty());

  // This server accepts the request but never answers.
  LoopbackServer stalled(200, "", /*stall=*/true);
  MapEnvironment slow(Vars{{"VELMARIS_TELEMETRY", "1"}, {"TELEMETRY_API_URL", stalled.base_url()}});
  MapEnvironment off;
  const auto start = std::chrono::steady_clock::now();
  Value with = sync_with(slow, tmp.path() / "b", Value::array({hit("a", "alpha")}));
  // The sync returns in under a second despite the stalled server, because the send runs on a
  // detached thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  Value without = sync_with(off, tmp.path() / "c", Value::array({hit("a", "alpha")}));
  // The metrics are removed because their timings differ between runs; the rest of the report is
  // identical with and without telemetry.
  with.erase("metrics");
  without.erase("metrics");
  EXPECT_EQ(with, without);
  // The stalled server still received exactly one request.
  EXPECT_EQ(stalled.requests().size(), 1u);
}

}  // namespace
}  // namespace velmaris::core
