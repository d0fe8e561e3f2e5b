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
    LoopbackServer server(row.status, row.reply);
    Request request = row.request;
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
      EXPECT_EQ(got[0].headers.at("content-type"), row.content_type);
    }
  }
  EXPECT_TRUE(curl_loaded());
}

TEST(Http, AServerThatNeverAnswersTimesOut) {
  LoopbackServer server(200, "", /*stall=*/true);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = perform({"POST", server.base_url() + "/slow", {}, "x", 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
  EXPECT_LT(took, 3s);
}

TEST(Http, FailuresAreErrorTexts) {
  int closed_port;
  {
    LoopbackServer gone;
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
