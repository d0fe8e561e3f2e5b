/*
 * Exercises perform() against LoopbackServer on 127.0.0.1. It covers GET and POST exchanges that
 * check both the reply and what the server recorded, the overall and stall time-outs, the body
 * bound, https_only and progress cancellation, and transport failures. The first test must run
 * before any request, since libcurl is loaded once per process and stays loaded.
 */
#include "lib/http/http.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/http/loopback_server.h"

namespace velmaris::http {
namespace {

using testing::LoopbackServer;
using namespace std::chrono_literals;

TEST(Http, NoRequestLeavesLibcurlUnloaded) {
  // Runs first in this binary (gtest keeps declaration order).
  EXPECT_FALSE(curl_loaded());
}

// One table row: the request to send, the server's fixed status and reply, and the method, target,
// body and Content-Type the server must record.
struct ExchangeRow {
  const char* name;
  Request request;  // url is a path on the server
  int status;
  std::string reply;
  std::string method, target, body, content_type;
};

TEST(Http, ExchangesWithALoopbackServer) {
  const ExchangeRow rows[] = {
      {"get", {"GET", "/probe?x=1", {}, "", 5s}, 200, "hello", "GET", "/probe?x=1", "", ""},
      {"post json", {"POST", "/api/e", {{"Content-Type", "application/json"}}, R"({"a": 1})", 5s}, 201, "",
       "POST", "/api/e", R"({"a": 1})", "application/json"},
      {"error status is a response", {"POST", "/x", {}, "b", 5s}, 500, "boom", "POST", "/x", "b", ""},
  };
  for (const ExchangeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row means each row's recorded list holds exactly its one request.
    LoopbackServer server(row.status, row.reply);
    Request request = row.request;
    // Rows hold only the path; the base URL supplies the port the server got at bind time.
    request.url = server.base_url() + request.url;
    const Outcome outcome = perform(request);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.response->status, row.status);
    EXPECT_EQ(outcome.response->body, row.reply);
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, row.method);
    EXPECT_EQ(got[0].target, row.target);
    EXPECT_EQ(got[0].body, row.body);
    if (!row.content_type.empty()) {
      // The server lower-cases header names, so the lookup uses "content-type".
      EXPECT_EQ(got[0].headers.at("content-type"), row.content_type);
    }
  }
  // The rows above have sent requests, so the library is now loaded.
  EXPECT_TRUE(curl_loaded());
}

TEST(Http, AServerThatNeverAnswersTimesOut) {
  // The stalled server reads the request and never replies, so only the 300 ms timeout can end the
  // call; the 3 s bound checks that nothing longer was waited for.
  LoopbackServer server(200, "", /*stall=*/true);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = perform({"POST", server.base_url() + "/slow", {}, "x", 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
  EXPECT_LT(took, 3s);
}

TEST(Http, AStalledBodyEndsAtTheStallTimeout) {
  LoopbackServer server(200, "", /*stall=*/true);
  Request request{"GET", server.base_url() + "/big", {}, "", 30s};
  // The 30 s overall timeout is far above the 1 s stall limit, so the expected text can only come
  // from the stall path.
  request.stall_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = perform(request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error, "timed out: no data for 1 s");
  EXPECT_LT(took, 10s);
}

TEST(Http, BodyBoundHttpsOnlyAndProgress) {
  const std::string body(1000, 'x');
  struct Row {
    const char* name;
    std::size_t max_body_bytes;
    bool https_only;
    bool cancel;
    // Matched as a substring of the outcome's error, not as the whole text.
    std::string error;  // empty: the whole body arrives
  } rows[] = {
      {"under the bound", 1000, false, false, ""},
      {"over the bound", 999, false, false, "response larger than 999 bytes"},
      {"http refused when https only", 0, true, false, "http"},
      {"progress cancels", 0, false, true, "allback"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(200, body);
    Request request{"GET", server.base_url() + "/file", {}, "", 5s};
    request.max_body_bytes = row.max_body_bytes;
    request.https_only = row.https_only;
    std::uint64_t last = 0;
    request.progress = [&](std::uint64_t received, std::uint64_t) {
      last = received;
      // Cancels at the first callback that reports any received byte.
      return !(row.cancel && received > 0);
    };
    const Outcome outcome = perform(request);
    if (row.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error;
      EXPECT_EQ(outcome.response->body, body);
      // The last callback saw every byte of the 1000-byte body.
      EXPECT_EQ(last, body.size());
    } else {
      EXPECT_FALSE(outcome.ok());
      EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
    }
  }
}

TEST(Http, FailuresAreErrorTexts) {
  int closed_port;
  {
    LoopbackServer gone;
    // The server is destroyed at the end of this block and its socket closed, so the first row
    // below connects to a port that should have no listener.
    closed_port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
  }
  const struct {
    const char* name;
    std::string url;
  } rows[] = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
      {"not a URL", "::nonsense"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = perform({"GET", row.url, {}, "", 2s});
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.error.empty());
  }
}

}  // namespace
}  // namespace velmaris::http
