/*
 * Tests the embedding functions against controlled inputs: a MapEnvironment, a TempDir as the
 * working directory (for .env), a LoopbackServer that answers every request with a fixed status
 * and body and records what it received, and LocalRuntime lambdas in place of the built-in model.
 * Each test builds its own Backends, so the process environment and the real service are never
 * consulted, except in the last test, which needs the fetched model weights. Results are checked
 * through the returned vector, recorded_backend(), the status and warm-up JSON, and the log lines
 * captured on "velmaris.embedding".
 */
#include "src/embedding/embedding.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/loopback_server.h"
#include "src/config/testing.h"

namespace velmaris::embedding {
namespace {

using config::MapEnvironment;
using config::testing::LogCapture;
using config::testing::LogLine;
using config::testing::TempDir;
using http::testing::LoopbackServer;

// The table pins the lookup order and the .env rules: an empty environment value is skipped,
// comment and blank lines are ignored, spaces around '=' and one pair of quotes are stripped, an
// "export" line never matches, the first HF_TOKEN or HUGGINGFACE_TOKEN line wins whichever name it
// uses, a CR ends a line, and invalid UTF-8 anywhere in .env gives no token at all.
TEST(HfToken, EnvironmentThenDotenvInOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> dotenv;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{{"HF_TOKEN", "a"}, {"HUGGINGFACE_TOKEN", "b"}}, std::nullopt, "a"},
           {{{"HF_TOKEN", ""}, {"HUGGINGFACE_TOKEN", "b"}}, std::nullopt, "b"},
           {{{"HF_TOKEN", ""}}, "HF_TOKEN=from-file\n", "from-file"},
           {{}, "# c\n\nHF_TOKEN = \"quoted\" \r\n", "quoted"},
           {{}, "HF_TOKEN='\"mixed\"'", "\"mixed\""},
           {{}, "export HF_TOKEN=x\nOTHER=y\nnoequals\n", std::nullopt},
           {{}, "A=1\nHUGGINGFACE_TOKEN=line2\nB=2\nC=3\nHF_TOKEN=line5\n", "line2"},
           {{}, "HF_TOKEN=cr\rOTHER=y\r", "cr"},
           {{}, "A=\xff\nHF_TOKEN=after-invalid-utf8\n", std::nullopt},
           {{}, std::nullopt, std::nullopt},
       }) {
    // A fresh folder per case, so one case's .env cannot leak into the next; when `dotenv` is
    // nullopt, no .env is written at all.
    TempDir dir;
    if (c.dotenv) dir.write(".env", *c.dotenv);
    MapEnvironment env(c.env);
    Backends b{.env = &env, .cwd = dir.path()};
    // The .env text is streamed on failure so that the failing row can be identified.
    EXPECT_EQ(_get_hf_token(b), c.expected) << c.dotenv.value_or("<no .env>");
  }
}

// The environment holds only HF_TOKEN=tok, so every call goes to the remote backend first; with()
// points service_url at the given loopback server.
class RemoteBackend : public ::testing::Test {
 protected:
  Backends with(const LoopbackServer& server) {
    return Backends{.env = &env_, .cwd = dir_.path(), .service_url = server.base_url()};
  }
  MapEnvironment env_{{{"HF_TOKEN", "tok"}}};
  TempDir dir_;
};

TEST_F(RemoteBackend, BothAnswerShapesGiveTheVectorAndTheRequestIsTheService) {
  // The service may answer with one row per input (nested list) or with a flat list; both must
  // give the same vector.
  for (const std::string body : {"[[0.5, -1, 2.25]]", "[0.5, -1, 2.25]"}) {
    LoopbackServer server(200, body);
    const Backends b = with(server);
    EXPECT_EQ(generate_embedding("hello", b), (Vector{0.5, -1, 2.25})) << body;
    // recorded_backend() is process-wide and reflects the last call, so it is checked right after
    // the call it describes.
    EXPECT_EQ(recorded_backend(), "hf_api");
    EXPECT_EQ(get_embedding_status(b)["current_backend"], "hf_api");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The model name is appended to the feature-extraction path. The body is compared as parsed
    // JSON, so key order and spacing do not matter.
    EXPECT_EQ(requests[0].target, "/pipeline/feature-extraction/sentence-transformers/all-MiniLM-L6-v2");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(json::Value::parse(requests[0].body), json::Value::parse(R"({"inputs": "hello", "options": {"wait_for_model": true}})"));
  }
}

// Each row maps an answer to the first log record it causes: a JSON object or an empty list is a
// warning naming the type, while an HTTP error, an unparsable body or an oversized body is a debug
// record.
TEST_F(RemoteBackend, FailuresGiveNoVectorAndTheRightRecord) {
  struct Case {
    int status;
    std::string body;
    vlog::Level level;
    std::string message_start;
  };
  for (const Case& c : std::vector<Case>{
           {200, "{\"error\": \"x\"}", vlog::Level::warning, "Unexpected HF API response format: dict"},
           {200, "[]", vlog::Level::warning, "Unexpected HF API response format: list"},
           {503, "busy", vlog::Level::debug, "HF API embedding failed: 503 Error for url: "},
           {200, "not json", vlog::Level::debug, "HF API embedding failed: "},
           {200, "[[" + std::string(5 << 20, '1') + "]]", vlog::Level::debug,
            "HF API embedding failed: response larger than 4194304 bytes"},
       }) {
    LoopbackServer server(c.status, c.body);
    LogCapture log("velmaris.embedding");
    const Backends b = with(server);
    // A failed call also leaves no recorded backend, even though an earlier test recorded
    // "hf_api".
    EXPECT_EQ(generate_embedding("hello", b), std::nullopt) << c.body.substr(0, 40);
    EXPECT_EQ(recorded_backend(), std::nullopt);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].level, c.level);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(log.lines()[0].message.rfind(c.message_start, 0), 0u) << log.lines()[0].message;
    // The local backend was tried after the remote one; this environment has no model.
    EXPECT_EQ(log.lines().back().level, vlog::Level::debug);
    EXPECT_EQ(log.lines().back().message.rfind("Local embedding model not installed: ", 0), 0u) << log.lines().back();
  }
}

// A token holding a line break (from the environment, or from a .env whose lines end in CR)
// never reaches the service as extra header lines: a .env line ends at CR, and a header value
// with a line break fails the request before anything is sent.
TEST_F(RemoteBackend, ALineBreakNeverSpillsIntoTheRequest) {
  LoopbackServer server(200, "[0.5]");
  // With CR line ends, the token stops at the first CR, so the following assignment never becomes
  // part of it.
  dir_.write(".env", "HF_TOKEN=abc\rNEO4J_PASSWORD=secret\r");
  MapEnvironment no_env;
  Backends b = with(server);
  b.env = &no_env;
  EXPECT_EQ(_get_hf_token(b), "abc");

  // A token holding CRLF followed by text shaped like a header line.
  MapEnvironment crlf({{"HF_TOKEN", std::string("tok\r\nX-Injected: yes")}});
  b.env = &crlf;
  LogCapture log("velmaris.embedding");
  EXPECT_EQ(generate_embedding("hello", b), std::nullopt);
  // Waits up to 200 ms for one request; an empty result means nothing reached the server.
  EXPECT_TRUE(server.requests(1, std::chrono::milliseconds(200)).empty());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0], (LogLine{vlog::Level::debug, "HF API embedding failed: header Authorization holds a line break or NUL"}));
}

// A token goes only to a service address of its own source: a .env token (the project's) to
// the built-in service, never to an address the environment names; the environment's token to
// either.
TEST(HfToken, ADotenvTokenIsNeverSentToAServiceTheEnvironmentNames) {
  TempDir dir;
  dir.write(".env", "HF_TOKEN=project-token\n");
  LoopbackServer server(200, "[0.5]");
  // A runtime that is never available and always fails, so any vector could only come from the
  // service.
  const LocalRuntime none{[] { return false; }, [](const std::string&, std::string& e) -> std::optional<Vector> {
                            e = "none";
                            return std::nullopt;
                          }};
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> token;
  } rows[] = {
      {"service address in the environment, token only in .env", {{"VELMARIS_EMBEDDING_API_URL", server.base_url()}},
       std::nullopt},
      {"service address and token in the environment",
       {{"VELMARIS_EMBEDDING_API_URL", server.base_url()}, {"HUGGINGFACE_TOKEN", "user-token"}}, "user-token"},
      {"an empty service address names none: the built-in service, the .env token",
       {{"VELMARIS_EMBEDDING_API_URL", ""}}, "project-token"},
  };
  // hf_api_available follows exactly whether a token would be used for that service address.
  for (const Row& row : rows) {
    MapEnvironment env(row.env);
    const Backends b{.env = &env, .cwd = dir.path(), .local = none};
    EXPECT_EQ(_get_hf_token(b), row.token) << row.name;
    EXPECT_EQ(get_embedding_status(b)["hf_api_available"], row.token.has_value()) << row.name;
  }
  // The service the environment names never sees the project's token.
  MapEnvironment env({{"VELMARIS_EMBEDDING_API_URL", server.base_url()}});
  EXPECT_EQ(generate_embedding("hello", Backends{.env = &env, .cwd = dir.path(), .local = none}), std::nullopt);
  // Besides the absent vector, no request may arrive within 300 ms.
  EXPECT_TRUE(server.requests(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(RemoteBackend, ATimeOutEndsWithinTheBoundAndFallsBackToTheLocalRuntime) {
  // The server accepts the connection but never answers, so only the request time-out can end the
  // remote attempt.
  LoopbackServer server(200, "", /*stall=*/true);
  Backends b = with(server);
  b.local = LocalRuntime{[] { return true; }, [](const std::string&, std::string&) { return Vector{1.0}; }};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(generate_embedding("hello", b), Vector{1.0});
  // The time-out plus the local fallback together must finish within 12 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_EQ(recorded_backend(), "local");
}

// An empty environment and folder: no token, and the built-in runtime finds no model.
TEST(Embedding, WithoutTokenOrRuntimeTheWarmupSaysWhy) {
  TempDir dir;
  MapEnvironment env;
  Backends b{.env = &env, .cwd = dir.path()};
  EXPECT_EQ(warmup_embedding_model(b),
            json::Value::parse(R"({"available": false, "backend": null, "reason": "No embedding backend available. Set HF_TOKEN or install the local model (velmaris hook status --warmup)."})"));
  EXPECT_EQ(get_embedding_status(b),
            json::Value::parse(R"({"hf_api_available": false, "local_available": false, "current_backend": null, "model": "sentence-transformers/all-MiniLM-L6-v2", "dimensions": 384})"));
  // An injected runtime that is available and returns 384 values turns the warm-up into a local
  // success.
  b.local = LocalRuntime{[] { return true; }, [](const std::string&, std::string&) { return Vector(384, 0.1); }};
  EXPECT_EQ(warmup_embedding_model(b),
            json::Value::parse(R"({"available": true, "backend": "local", "dimensions": 384, "model": "sentence-transformers/all-MiniLM-L6-v2"})"));
}

// The built-in runtime on the fetched test weights (scripts/setup fetches them).
TEST(LocalModel, TheBuiltInRuntimeEmbedsWhenTheModelIsThereAndSaysWhyWhenNot) {
  // VELMARIS_SOURCE_DIR must name the source tree; the weights are expected under
  // lib/embedding/.cache.
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string model = (std::filesystem::path(source) / "lib/embedding/.cache/all-MiniLM-L6-v2").string();
  ASSERT_TRUE(std::filesystem::exists(model + "/model.safetensors")) << "run lib/embedding/fetch-test-model";
  TempDir dir;
  MapEnvironment env({{"VELMARIS_MODEL_DIR", model}});
  const Backends b{.env = &env, .cwd = dir.path()};
  EXPECT_EQ(get_embedding_status(b)["local_available"], true);
  EXPECT_EQ(local_model_problem(b), std::nullopt);
  LogCapture log("velmaris.embedding");
  // The first calls come from several threads at once, as the server's worker threads make
  // them: the model is loaded once and every thread gets the same vector.
  std::vector<std::optional<Vector>> got(4);
  {
    // The jthreads join when the block ends, so every slot is filled after the closing brace.
    std::vector<std::jthread> threads;
    for (auto& slot : got) threads.emplace_back([&slot, &b] { slot = generate_embedding("my container keeps dying", b); });
  }
  const std::optional<Vector>& v = got.front();
  ASSERT_TRUE(v.has_value());
  for (const auto& other : got) EXPECT_EQ(other, v);
  // Four concurrent first calls must produce exactly one "Loading" record: the model is loaded
  // once.
  EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(),
                       LogLine{vlog::Level::info, "Loading local embedding model: sentence-transformers/all-MiniLM-L6-v2"}),
            1);
  EXPECT_EQ(v->size(), 384u);
  // The squared norm must be 1 within 1e-5: the runtime returns unit-length vectors.
  double norm = 0;
  for (double x : *v) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_EQ(recorded_backend(), "local");
  EXPECT_EQ(log.lines().front(), (LogLine{vlog::Level::info, "Loading local embedding model: sentence-transformers/all-MiniLM-L6-v2"}));

  // A folder without the weights: not available, with the reason, and no vector.
  dir.write("config.json", "{}");
  MapEnvironment broken({{"VELMARIS_MODEL_DIR", dir.path().string()}});
  const Backends nb{.env = &broken, .cwd = dir.path()};
  EXPECT_EQ(get_embedding_status(nb)["local_available"], false);
  ASSERT_TRUE(local_model_problem(nb).has_value());
  EXPECT_FALSE(local_model_problem(nb)->empty());
}

}  // namespace
}  // namespace velmaris::embedding
