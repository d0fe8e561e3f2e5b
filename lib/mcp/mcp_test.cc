/*
 * Tests the MCP server's JSON-RPC handling, tool registry, version negotiation, progress and
 * cancellation, the http_rules helpers, and the streamable HTTP and SSE transports. In-process
 * tests call Server::handle on a private io_context through answer and exchange, each run to
 * completion, usually with a fresh Session per case. Transport tests start an HttpServer on a
 * background thread on an ephemeral port and learn the port from on_listening. They send raw
 * HTTP/1.1 over loopback through exchange, OpenExchange and RawConnection, and read statuses and
 * headers with plain string searches. Bounds tests shrink HttpOptions limits so that eviction and
 * shedding happen within a few connections.
 */
#include "lib/mcp/server.h"

#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>

#include "lib/mcp/http_rules.h"
#include "lib/mcp/session.h"

namespace mcp {
namespace {

namespace asio = boost::asio;

// Builds the server most tests share. It has five tools: add echoes its arguments, fail throws,
// refuse returns a tool error, slow waits, and off is registered but not offered. Registry tests
// count on exactly four offered tools and on "add" already existing.
std::unique_ptr<Server> make_server() {
  auto owned = std::make_unique<Server>(ServerInfo{.name = "test-server", .version = "9.9"});
  Server& server = *owned;
  // The annotation values appear in tool_list as title "Add", readOnlyHint true, destructiveHint
  // false, idempotentHint true and openWorldHint false, in that order.
  server.add_tool({.name = "add",
                   .description_lines = {"Adds.", "Two lines."},
                   .params = {{.name = "a", .type = Type::integer, .description = "first", .required = Required::yes},
                              {.name = "b", .type = Type::integer, .description = "second", .default_value = 5}},
                   .annotations = Annotations{"Add", true, false, true, false},
                   .handler = [](Json args) -> asio::awaitable<ToolResult> {
                     // The result text is the arguments as the handler received them, so cases can
                     // see defaults filled in and extras dropped: {"a":1} arrives as
                     // {"a":1,"b":5}.
                     co_return ToolResult::success(args.dump());
                   }});
  server.add_tool({.name = "fail",
                   .description_lines = {"Throws."},
                   .handler = [](Json) -> asio::awaitable<ToolResult> {
                     throw std::runtime_error("boom");
                     // Never reached, but the co_return makes the lambda a coroutine, so the throw
                     // happens while the awaitable runs and the server turns it into a tool error.
                     co_return ToolResult::success("never");
                   }});
  server.add_tool({.name = "refuse",
                   .description_lines = {"A tool error."},
                   .handler = [](Json) -> asio::awaitable<ToolResult> { co_return ToolResult::error("nope"); }});
  server.add_tool({.name = "slow",
                   .description_lines = {"Waits (10 s unless told)."},
                   .params = {{.name = "ms", .type = Type::integer, .description = "how long", .default_value = 10000}},
                   .handler = [](Json args) -> asio::awaitable<ToolResult> {
                     // The timer is built on the coroutine's own executor. The 10000 ms default is
                     // long enough that finishing well under 5 s proves a cancellation cut it
                     // short.
                     asio::steady_timer t(co_await asio::this_coro::executor,
                                          std::chrono::milliseconds(args["ms"].get<int>()));
                     co_await t.async_wait(asio::use_awaitable);
                     co_return ToolResult::success("waited");
                   }});
  server.add_tool({.name = "off",
                   .description_lines = {"Not offered."},
                   .offered = Offered::no,
                   .handler = [](Json) -> asio::awaitable<ToolResult> { co_return ToolResult::success("ran"); }});
  return owned;
}

// Runs handle() to completion on a private loop.
std::optional<Json> answer(Server& server, const std::shared_ptr<Session>& session, const std::string& text) {
  // An io_context for this call alone; run returns once the handle coroutine completes. A rethrown
  // exception escapes run and fails the test. An empty optional means the server sent no answer,
  // as for notifications.
  asio::io_context io;
  std::optional<Json> out;
  Json message = Json::parse(text);
  asio::co_spawn(io, server.handle(session, message), [&](std::exception_ptr e, std::optional<Json> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

// Sends initialize at the given version on a fresh session and discards the reply. An empty
// version leaves the session uninitialized, which the "before initialize" cases need.
std::shared_ptr<Session> initialized(Server& server, const std::string& version) {
  auto session = std::make_shared<Session>();
  if (!version.empty()) {
    answer(server, session,
           R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
               R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }
  return session;
}

// One message and its expected reply; each case runs on its own freshly negotiated session so
// earlier cases leave no state behind.
struct RpcCase {
  const char* name;
  const char* version;  // negotiated first; "" for none
  const char* message;
  const char* expected;  // the answer's JSON text, or "" for no answer
};

// The cases pin version-dependent rules. Batches are accepted only under 2025-03-26. Bad arguments
// are a -32602 protocol error under 2025-06-18 but an isError tool result under 2025-11-25.
// 18446744073709551615 exceeds the int64 range and is refused rather than wrapped.
const RpcCase kRpcCases[] = {
    {"ping with integer id", "2025-06-18", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":7,"result":{}})"},
    {"ping with string id keeps its type", "2025-06-18", R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
     R"({"jsonrpc":"2.0","id":"7","result":{}})"},
    {"ping before initialize", "", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":1,"result":{}})"},
    {"null id", "2025-06-18", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
    {"float id", "2025-06-18", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
    {"missing jsonrpc", "2025-06-18", R"({"id":3,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
    {"jsonrpc 1.0", "2025-06-18", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
    {"not an object", "2025-06-18", R"(42)",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not an object"}})"},
    {"method not a string", "2025-06-18", R"({"jsonrpc":"2.0","id":3,"method":5})",
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: method is not a string"}})"},
    {"unknown method", "2025-06-18", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
    {"unknown method before initialize", "", R"({"jsonrpc":"2.0","id":4,"method":"server/discover"})",
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: server/discover"}})"},
    {"params not an object", "2025-06-18", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})",
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
    {"notification gets no answer", "2025-06-18", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
    {"unknown notification", "2025-06-18", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
    {"cancel of an unknown id", "2025-06-18",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
    {"client response is ignored", "2025-06-18", R"({"jsonrpc":"2.0","id":5,"result":{}})", ""},
    {"second initialize", "2025-06-18",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: already initialized"}})"},
    {"initialize without version", "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a string"}})"},
    {"setLevel", "2025-06-18", R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"error"}})",
     R"({"jsonrpc":"2.0","id":2,"result":{}})"},
    {"setLevel unknown level", "2025-06-18",
     R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"loud"}})",
     R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: unknown logging level"}})"},
    {"call with default", "2025-06-18",
     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"add","arguments":{"a":1}}})",
     R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"a\":1,\"b\":5}"}],"isError":false}})"},
    {"integral float for integer, extra argument dropped", "2025-06-18",
     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"add","arguments":{"a":2.0,"z":1}}})",
     R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"a\":2,\"b\":5}"}],"isError":false}})"},
    {"integer beyond 64-bit signed refused, not wrapped", "2025-06-18",
     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"add","arguments":{"a":18446744073709551615}}})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid arguments for tool add: a: expected integer, got 18446744073709551615"}})"},
    {"tool error", "2025-06-18", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"refuse"}})",
     R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"nope"}],"isError":true}})"},
    {"exception becomes tool error", "2025-06-18",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
     R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Error executing tool fail: boom"}],"isError":true}})"},
    {"unknown tool", "2025-06-18", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"zzz"}})",
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: zzz"}})"},
    {"tool not offered is unknown", "2025-06-18",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"off"}})",
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: off"}})"},
    {"tool name missing", "2025-06-18", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})",
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: name must be a string"}})"},
    {"arguments not an object", "2025-06-18",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"add","arguments":[1]}})",
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
    {"bad arguments under 2025-06-18: protocol error", "2025-06-18",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"add","arguments":{"a":"1","b":true}}})",
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid arguments for tool add: a: expected integer, got \"1\"; b: expected integer, got true"}})"},
    {"missing argument under 2025-11-25: tool error", "2025-11-25",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"add","arguments":{}}})",
     R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Invalid arguments for tool add: a: required argument missing"}],"isError":true}})"},
    {"batch under 2025-03-26", "2025-03-26",
     R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":"b","method":"nope"}])",
     R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","error":{"code":-32601,"message":"Method not found: nope"}}])"},
    {"batch of notifications only", "2025-03-26", R"([{"jsonrpc":"2.0","method":"notifications/x"}])", ""},
    {"batched initialize", "2025-03-26",
     R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])",
     R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: initialize cannot be batched"}}])"},
    {"batch under 2025-06-18", "2025-06-18", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported in protocol version 2025-06-18"}})"},
    {"batch under 2024-11-05", "2024-11-05", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported in protocol version 2024-11-05"}})"},
    {"empty batch", "2025-03-26", R"([])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: empty batch"}})"},
};

TEST(JsonRpc, MessagesToAnswers) {
  auto owned = make_server();
  Server& server = *owned;
  for (const RpcCase& c : kRpcCases) {
    // A new session per case; the server itself is shared, which is sound because the cases only
    // read its tool table.
    auto session = initialized(server, c.version);
    std::optional<Json> got = answer(server, session, c.message);
    if (std::string(c.expected).empty()) {
      // gtest evaluates the streamed message only when the check fails, so got->dump() runs only
      // when got holds a value.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->dump();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      // Both sides go through dump, so the spacing of the expected literal does not matter.
      EXPECT_EQ(got->dump(), Json::parse(c.expected).dump()) << c.name;
    }
  }
}

TEST(JsonRpc, ParseErrorHasNullId) {
  Json e = Server::parse_error("bad");
  EXPECT_EQ(e["id"], nullptr);
  EXPECT_EQ(e["error"]["code"], -32700);
}

TEST(JsonRpc, NestingIsBoundedBeforeParsing) {
  auto nested = [](int depth, const std::string& open, const std::string& close, const std::string& middle = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += middle;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // nested(depth, open, close, middle) builds depth openers, the middle text, then depth closers.
  // Wrapping limit objects in one list gives limit + 1 levels, which must be refused, while limit
  // - 1 objects in a list give exactly limit levels.
  const int limit = Server::kMaxNesting;
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"lists at the limit", nested(limit, "[", "]"), true},
      {"lists over the limit", nested(limit + 1, "[", "]"), false},
      {"objects inside a list over the limit", "[" + nested(limit, "{\"a\":", "}", "1") + "]", false},
      {"objects inside a list at the limit", "[" + nested(limit - 1, "{\"a\":", "}", "1") + "]", true},
      {"brackets inside a string", "[\"" + std::string(5000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
      {"not JSON", "{nope", false},
  };
  for (const Case& c : cases) {
    if (c.parses) {
      EXPECT_NO_THROW(Server::parse_message(c.text)) << c.name;
    } else {
      // Too-deep input and malformed JSON both surface as std::invalid_argument. Brackets inside
      // strings, including after an escaped quote, must not count toward depth.
      EXPECT_THROW(Server::parse_message(c.text), std::invalid_argument) << c.name;
    }
  }
}

TEST(Lifecycle, VersionNegotiation) {
  struct {
    const char* requested;
    const char* answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
               {"", "2025-11-25"}};
  auto owned = make_server();
  Server& server = *owned;
  for (const auto& c : cases) {
    auto session = std::make_shared<Session>();
    auto got = answer(server, session,
                      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                          c.requested + R"("}})");
    ASSERT_TRUE(got) << c.requested;
    EXPECT_EQ((*got)["result"]["protocolVersion"], c.answered) << c.requested;
    EXPECT_EQ((*got)["result"]["capabilities"].dump(), R"({"logging":{},"tools":{"listChanged":false}})");
    EXPECT_EQ((*got)["result"]["serverInfo"].dump(), R"({"name":"test-server","version":"9.9"})");
    EXPECT_EQ(session->version(), std::optional<std::string>(c.answered)) << c.requested;
  }
}

TEST(Registry, ToolListComesFromTheDeclaration) {
  auto owned = make_server();
  Server& server = *owned;
  Json list = server.tool_list();
  // "off" is registered but not listed. "add" shows the description lines joined by "\n", the
  // default as "default", and "required" holding only "a". "fail" has no parameters and no
  // annotations, and carries neither a required nor an annotations key.
  ASSERT_EQ(list.size(), 4u);  // "off" is not offered
  EXPECT_EQ(list[0].dump(),
            R"({"name":"add","description":"Adds.\nTwo lines.","inputSchema":{"type":"object","properties":{"a":{"type":"integer","description":"first"},"b":{"type":"integer","description":"second","default":5}},"required":["a"]},"annotations":{"title":"Add","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");
  EXPECT_EQ(list[1].dump(), R"({"name":"fail","description":"Throws.","inputSchema":{"type":"object","properties":{}}})");
}

TEST(Registry, RefusesBadDeclarations) {
  // Each case must throw std::invalid_argument on a fresh server and leave the list at four tools,
  // so a refused declaration registers nothing. "duplicate name" reuses "add" from make_server. A
  // single empty description line counts as no description.
  auto handler = [](Json) -> asio::awaitable<ToolResult> { co_return ToolResult::success(""); };
  struct {
    const char* name;
    Tool tool;
  } cases[] = {
      {"empty name", {.name = "", .description_lines = {"d"}, .handler = handler}},
      {"duplicate name", {.name = "add", .description_lines = {"d"}, .handler = handler}},
      {"no description", {.name = "x", .description_lines = {""}, .handler = handler}},
      {"no handler", {.name = "x", .description_lines = {"d"}}},
      {"required with default",
       {.name = "x", .description_lines = {"d"},
        .params = {{.name = "p", .type = Type::integer, .required = Required::yes, .default_value = 1}},
        .handler = handler}},
      {"default of the wrong type",
       {.name = "x", .description_lines = {"d"}, .params = {{.name = "p", .type = Type::integer, .default_value = "1"}},
        .handler = handler}},
      {"duplicate parameter",
       {.name = "x", .description_lines = {"d"}, .params = {{.name = "p"}, {.name = "p"}}, .handler = handler}},
  };
  for (auto& c : cases) {
    auto owned = make_server();
  Server& server = *owned;
    EXPECT_THROW(server.add_tool(c.tool), std::invalid_argument) << c.name;
    EXPECT_EQ(server.tool_list().size(), 4u) << c.name;
  }
}

TEST(Cancellation, CancelledCallSendsNothingAndOthersRun) {
  auto owned = make_server();
  Server& server = *owned;
  auto session = initialized(server, "2025-06-18");
  asio::io_context io;
  // Starts as a non-empty value so that finding it empty afterwards proves the completion handler
  // stored an empty answer rather than never running.
  std::optional<Json> slow_answer = Json("unset");
  bool slow_done = false;
  std::optional<Json> ping_answer;
  asio::co_spawn(io,
                 server.handle(session, Json::parse(R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"slow"}})")),
                 [&](std::exception_ptr, std::optional<Json> r) {
                   slow_answer = std::move(r);
                   slow_done = true;
                 });
  // After 20 ms the slow call is still waiting; a ping must be answered meanwhile with running()
  // at 1, and then the cancel notification names the slow call's string id "s".
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    ping_answer = co_await server.handle(session, Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_EQ(session->running(), 1u);
    co_await server.handle(session, Json::parse(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})"));
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  // The slow tool defaults to 10 s, so returning well under 5 s means cancellation ended its wait.
  // The cancelled request yields no answer and leaves no running call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(slow_done);
  EXPECT_FALSE(slow_answer.has_value());
  ASSERT_TRUE(ping_answer);
  EXPECT_EQ((*ping_answer)["result"], Json::object());
  EXPECT_EQ(session->running(), 0u);
}

// A server whose tools report progress and stop when cancelled, as a long tool would.
std::unique_ptr<Server> make_progress_server() {
  auto owned = std::make_unique<Server>(ServerInfo{.name = "progress-server", .version = "1"});
  // Reports every step twice (the repeat must not reach the client), then answers.
  owned->add_tool({.name = "steps",
                   .description_lines = {"Counts to n."},
                   .params = {{.name = "n", .type = Type::integer, .default_value = 3}},
                   .handler = [](Json args, Call call) -> asio::awaitable<ToolResult> {
                     const int n = args["n"].get<int>();
                     for (int i = 1; i <= n; ++i) {
                       // Each step is reported twice, with the same progress value and total, the
                       // second time without a message; the test expects exactly n notifications,
                       // all carrying the message.
                       call.progress(i, n, "step " + std::to_string(i));
                       call.progress(i, n);
                       // A zero-length wait yields to the loop between steps, so notifications and
                       // other coroutines get a turn.
                       asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
                       co_await t.async_wait(asio::use_awaitable);
                     }
                     // The answer text shows whether the server treated the request as carrying a
                     // usable progress token.
                     co_return ToolResult::success(call.wants_progress() ? "done, reported" : "done");
                   }});
  // Works in 5 ms steps until cancelled (or 2000 steps) and answers with how far it got.
  owned->add_tool({.name = "loop",
                   .description_lines = {"Steps until cancelled."},
                   .handler = [](Json, Call call) -> asio::awaitable<ToolResult> {
                     int done = 0;
                     // Checks for cancellation once per 5 ms step. Being cooperative, the handler
                     // is expected to finish and answer with its count rather than be aborted,
                     // unlike "slow".
                     while (done < 2000 && !call.cancelled()) {
                       asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                       co_await t.async_wait(asio::use_awaitable);
                       ++done;
                       // Progress without a total, once per finished step.
                       call.progress(done);
                     }
                     co_return ToolResult::success("stopped after " + std::to_string(done));
                   },
                   .cancellation = Cancellation::cooperative});
  return owned;
}

struct Exchange {
  std::optional<Json> answer;
  std::vector<Json> notifications;
  // Set when the notify callback fires after the request's completion handler has already run.
  bool notified_after_answer = false;
};

// Runs one request to completion; `during` runs beside it on the same loop.
Exchange exchange(Server& server, const std::shared_ptr<Session>& session, const std::string& request,
                  std::function<asio::awaitable<void>()> during = {}) {
  asio::io_context io;
  Exchange out;
  bool answered = false;
  // Collects every notification in arrival order and flags any that comes after the answer.
  Server::Notify notify = [&](const Json& m) {
    if (answered) out.notified_after_answer = true;
    out.notifications.push_back(m);
  };
  asio::co_spawn(io, server.handle(session, Json::parse(request), notify),
                 [&](std::exception_ptr e, std::optional<Json> r) {
                   if (e) std::rethrow_exception(e);
                   answered = true;
                   out.answer = std::move(r);
                 });
  // Started after the request is spawned, on the same loop; run returns only when both have
  // finished.
  if (during) asio::co_spawn(io, during(), asio::detached);
  io.run();
  return out;
}

TEST(Progress, NotificationsFollowTheTokenInOrderBeforeTheAnswer) {
  struct {
    const char* name;
    const char* meta;  // the request's params._meta, or "" for none
    std::optional<Json> token;  // the token the notifications carry; nullopt: none are sent
  } cases[] = {
      {"integer token", R"({"progressToken": 7})", Json(7)},
      {"string token", R"({"progressToken": "tok"})", Json("tok")},
      {"no _meta", "", std::nullopt},
      {"_meta without a token", R"({"other": 1})", std::nullopt},
      {"token of the wrong type", R"({"progressToken": {"a": 1}})", std::nullopt},
      {"_meta not an object", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto owned = make_progress_server();
    auto session = initialized(*owned, "2025-06-18");
    // Appends the _meta member after "arguments" inside params; an empty C string adds nothing.
    std::string meta = *c.meta ? std::string(R"(,"_meta":)") + c.meta : "";
    Exchange got = exchange(*owned, session,
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"steps","arguments":{"n":3})" +
                                meta + "}}");
    ASSERT_TRUE(got.answer) << c.name;
    EXPECT_EQ((*got.answer)["result"]["content"][0]["text"], c.token ? "done, reported" : "done") << c.name;
    EXPECT_FALSE(got.notified_after_answer) << c.name;
    if (!c.token) {
      EXPECT_TRUE(got.notifications.empty()) << c.name;
      continue;
    }
    // Three steps with duplicates must give three notifications, each numbered 1..3 with total 3
    // and a message, none carrying an id.
    ASSERT_EQ(got.notifications.size(), 3u) << c.name;
    for (int i = 0; i < 3; ++i) {
      const Json& n = got.notifications[i];
      EXPECT_EQ(n["jsonrpc"], "2.0") << c.name;
      EXPECT_FALSE(n.contains("id")) << c.name;
      EXPECT_EQ(n["method"], "notifications/progress") << c.name;
      EXPECT_EQ(n["params"]["progressToken"], *c.token) << c.name;
      EXPECT_EQ(n["params"]["progress"], i + 1) << c.name;
      EXPECT_EQ(n["params"]["total"], 3) << c.name;
      EXPECT_EQ(n["params"]["message"], "step " + std::to_string(i + 1)) << c.name;
    }
  }
}

TEST(Progress, ACallWithoutAClientReportsNothing) {
  Call call;
  EXPECT_FALSE(call.wants_progress());
  EXPECT_FALSE(call.cancelled());
  // A default Call has no client, so it wants no progress, is never cancelled, and ignores
  // reports.
  call.progress(1, 2);  // nothing to send to, and nothing fails
}

TEST(Cancellation, CooperativeCallStopsWhereItChoosesAndAnswers) {
  auto owned = make_progress_server();
  auto session = initialized(*owned, "2025-06-18");
  const auto start = std::chrono::steady_clock::now();
  Exchange got = exchange(
      *owned, session,
      R"({"jsonrpc":"2.0","id":"L","method":"tools/call","params":{"name":"loop","_meta":{"progressToken":1}}})",
      [&]() -> asio::awaitable<void> {
        // Cancels after 60 ms, about a dozen 5 ms steps, so the loop has made progress but is far
        // from 2000.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(60));
        co_await t.async_wait(asio::use_awaitable);
        co_await owned->handle(session, Json::parse(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"L"}})"));
      });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(got.answer);
  EXPECT_EQ((*got.answer)["id"], "L");
  const std::string text = (*got.answer)["result"]["content"][0]["text"];
  ASSERT_EQ(text.rfind("stopped after ", 0), 0u) << text;
  // 14 is the length of "stopped after ". The count must lie strictly between 0 and 2000, and no
  // progress report may exceed it.
  const int steps = std::stoi(text.substr(14));
  EXPECT_GT(steps, 0);
  EXPECT_LT(steps, 2000);
  // Progress stops with the cancellation: the last report is at most the step it stopped at.
  ASSERT_FALSE(got.notifications.empty());
  EXPECT_LE(got.notifications.back()["params"]["progress"].get<int>(), steps);
  EXPECT_EQ(session->running(), 0u);
}

TEST(Cancellation, EndOfSessionAbortsACooperativeCall) {
  auto owned = make_progress_server();
  auto session = initialized(*owned, "2025-06-18");
  const auto start = std::chrono::steady_clock::now();
  Exchange got = exchange(*owned, session,
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"loop"}})",
                          [&]() -> asio::awaitable<void> {
                            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
                            co_await t.async_wait(asio::use_awaitable);
                            // Ending the session's calls drops the cooperative call's answer
                            // entirely, unlike a cancelled notification, which let it answer.
                            session->cancel_all();
                          });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(got.answer.has_value());
}

TEST(HttpRules, HostAllowed) {
  std::vector<std::string> list = {"localhost", "127.0.0.1:8000", "api.example.com:*", "*.corp.test", "[::1]"};
  struct {
    const char* host;
    bool allowed;
  } cases[] = {{"localhost", true},           {"localhost:1234", true},   {"LOCALHOST:1", true},
               {"127.0.0.1:8000", true},      {"127.0.0.1:8001", false},  {"127.0.0.1", false},
               {"api.example.com:9", true},   {"a.corp.test:80", true},   {"corp.test", false},
               {"evil.example.com", false},   {"[::1]:8000", true},       {"", false},
               {"localhost:", false},         {"local host", false},      {"localhost:80x", false}};
  for (const auto& c : cases) EXPECT_EQ(http_rules::host_allowed(c.host, list), c.allowed) << c.host;
  EXPECT_TRUE(http_rules::host_allowed("anything:1", {"*"}));
}

TEST(HttpRules, AcceptAndContentType) {
  struct {
    const char* accept;
    bool json, sse;
  } cases[] = {{"application/json, text/event-stream", true, true},
               {"application/json", true, false},
               {"text/event-stream;q=0.9, application/json;q=1", true, true},
               {"*/*", true, true},
               {"application/*", true, false},
               {"application/json;q=0, text/event-stream", false, true},
               {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(http_rules::accepts(c.accept, "application/json"), c.json) << c.accept;
    EXPECT_EQ(http_rules::accepts(c.accept, "text/event-stream"), c.sse) << c.accept;
  }
  EXPECT_TRUE(http_rules::is_json("application/json; charset=utf-8"));
  EXPECT_TRUE(http_rules::is_json("Application/JSON"));
  EXPECT_FALSE(http_rules::is_json("text/plain"));
  EXPECT_FALSE(http_rules::is_json(""));
  // Two ids differ, and each is 32 hex characters from 16 random bytes.
  EXPECT_NE(http_rules::random_id(), http_rules::random_id());
  EXPECT_EQ(http_rules::random_id().size(), 32u);
}

// ---- streamable HTTP over loopback ----

class HttpServer {
 public:
  // Binds port 0 so the system picks a free port, then blocks until on_listening reports it.
  // adjust runs before the callback is installed, so tests can change any other limit. sse chooses
  // the SSE transport instead of streamable HTTP.
  explicit HttpServer(const std::function<void(HttpOptions&)>& adjust = {}, bool sse = false) {
    HttpOptions options;
    options.port = 0;
    options.allow_origins = {"http://app.test"};
    options.io_timeout = std::chrono::milliseconds(2000);
    if (adjust) adjust(options);
    std::promise<unsigned short> listening;
    options.on_listening = [&](unsigned short port) { listening.set_value(port); };
    // The transport runs on io_ in its own thread. The destructor stops io_ and joins before the
    // members go, so the server and loop outlive the thread.
    thread_ = std::thread([this, options, sse] {
      if (sse) {
        serve_sse(*server_, io_, options, Signals::ignore);
      } else {
        serve_streamable_http(*server_, io_, options, Signals::ignore);
      }
    });
    port_ = listening.get_future().get();
  }
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

  // Sends one raw request and returns the whole response text (the server closes after it).
  std::string exchange(const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    boost::system::error_code ec;
    // Write errors are ignored because the server may answer (for example with 413) and close
    // before the whole request is written.
    asio::write(socket, asio::buffer(request), ec);  // the server may answer (413) before reading it all
    std::string response;
    // Reads until end of stream, so it relies on the Connection: close the request helper adds;
    // the expected EOF error is ignored.
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
  }

 private:
  std::unique_ptr<Server> server_ = make_server();
  asio::io_context io_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Builds a raw HTTP/1.1 request with the given Host and Connection: close. Content-Length is added
// when a body exists and always for POST, so an empty POST sends 0.
std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                    const std::string& body, const std::string& host = "127.0.0.1") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The status code sits at offset 9 of "HTTP/1.1 200 OK"; a response shorter than 12 characters
// returns 0.
int status_of(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

// Case-sensitive lookup of "\r\nName: ", so it depends on the server's capitalization; 4 skips the
// CRLF and ": ". Returns the first match, or "" when absent.
std::string header_of(const std::string& response, const std::string& name) {
  auto pos = response.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  pos += name.size() + 4;
  return response.substr(pos, response.find("\r\n", pos) - pos);
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
// The Accept value POST requests need: both media types, or the test expects 406.
const std::string kBoth = "Accept: application/json, text/event-stream";
const std::string kJson = "Content-Type: application/json";

TEST(StreamableHttp, MethodAcceptContentTypeSessionVersionToStatus) {
  HttpServer http;
  std::string init = http.exchange(request("POST", "/mcp/", {kBoth, kJson}, kInit));
  ASSERT_EQ(status_of(init), 200) << init;
  std::string sid = header_of(init, "Mcp-Session-Id");
  // Session ids come from random_id, hence 32 characters.
  ASSERT_EQ(sid.size(), 32u) << init;
  const std::string session = "Mcp-Session-Id: " + sid;

  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string host = "127.0.0.1";
  };
  // The test expects, among others: 404 for another path or an unknown session, 400 for a missing
  // session or an unsupported version header, 421 for a Host outside the list, and 403 for a bad
  // Origin. An Origin passes either by its host or by the CORS list. A body of 4 MiB plus one byte
  // gets 413.
  std::vector<Case> cases = {
      {"ping in the session", "POST", "/mcp/", {kBoth, kJson, session}, kPing, 200},
      {"path without trailing slash", "POST", "/mcp", {kBoth, kJson, session}, kPing, 200},
      {"other path", "POST", "/other", {kBoth, kJson, session}, kPing, 404},
      {"Accept without event-stream", "POST", "/mcp/", {"Accept: application/json", kJson, session}, kPing, 406},
      {"Accept without json", "POST", "/mcp/", {"Accept: text/event-stream", kJson, session}, kPing, 406},
      {"no Accept", "POST", "/mcp/", {kJson, session}, kPing, 406},
      {"text/plain body", "POST", "/mcp/", {kBoth, "Content-Type: text/plain", session}, kPing, 415},
      {"no Content-Type", "POST", "/mcp/", {kBoth, session}, kPing, 415},
      {"invalid JSON", "POST", "/mcp/", {kBoth, kJson, session}, "{nope", 400},
      {"nested a million levels deep", "POST", "/mcp/", {kBoth, kJson, session},
       std::string(1000000, '[') + std::string(1000000, ']'), 400},
      {"no session id", "POST", "/mcp/", {kBoth, kJson}, kPing, 400},
      {"unknown session id", "POST", "/mcp/", {kBoth, kJson, "Mcp-Session-Id: abc"}, kPing, 404},
      {"notification", "POST", "/mcp/", {kBoth, kJson, session}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202},
      {"supported version header", "POST", "/mcp/", {kBoth, kJson, session, "MCP-Protocol-Version: 2025-03-26"}, kPing, 200},
      {"unsupported version header", "POST", "/mcp/", {kBoth, kJson, session, "MCP-Protocol-Version: 2099-01-01"}, kPing, 400},
      {"unknown method before initialize", "POST", "/mcp/", {kBoth, kJson}, R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", 400},
      {"PUT", "PUT", "/mcp/", {kBoth, kJson, session}, kPing, 405},
      {"GET without event-stream Accept", "GET", "/mcp/", {"Accept: application/json", session}, "", 406},
      {"GET without session", "GET", "/mcp/", {"Accept: text/event-stream"}, "", 400},
      {"DELETE unknown session", "DELETE", "/mcp/", {"Mcp-Session-Id: abc"}, "", 404},
      {"DELETE without session", "DELETE", "/mcp/", {}, "", 400},
      {"Host outside the list", "POST", "/mcp/", {kBoth, kJson, session}, kPing, 421, "evil.example.com"},
      {"Host with a port", "POST", "/mcp/", {kBoth, kJson, session}, kPing, 200, "localhost:4321"},
      {"Origin not allowed", "POST", "/mcp/", {kBoth, kJson, session, "Origin: http://evil.example.com"}, kPing, 403},
      {"Origin of an allowed host", "POST", "/mcp/", {kBoth, kJson, session, "Origin: http://localhost:3000"}, kPing, 200},
      {"Origin in the CORS list", "POST", "/mcp/", {kBoth, kJson, session, "Origin: http://app.test"}, kPing, 200},
      {"preflight from an allowed origin", "OPTIONS", "/mcp/",
       {"Origin: http://app.test", "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: mcp-session-id"}, "", 200},
      {"preflight for DELETE", "OPTIONS", "/mcp/", {"Origin: http://app.test", "Access-Control-Request-Method: DELETE"}, "", 400},
      {"preflight from another origin", "OPTIONS", "/mcp/", {"Origin: http://evil.test", "Access-Control-Request-Method: POST"}, "", 400},
      {"body over 4 MiB", "POST", "/mcp/", {kBoth, kJson, session}, std::string(4 * 1024 * 1024 + 1, ' '), 413},
  };
  for (const Case& c : cases) {
    std::string response = http.exchange(request(c.method, c.target, c.headers, c.body, c.host));
    EXPECT_EQ(status_of(response), c.status) << c.name << "\n" << response.substr(0, 300);
  }

  std::string cors = http.exchange(request("POST", "/mcp/", {kBoth, kJson, session, "Origin: http://app.test"}, kPing));
  EXPECT_EQ(header_of(cors, "Access-Control-Allow-Origin"), "http://app.test");
  EXPECT_EQ(header_of(cors, "Access-Control-Expose-Headers"), "Mcp-Session-Id");
  std::string preflight = http.exchange(request("OPTIONS", "/mcp/", {"Origin: http://app.test", "Access-Control-Request-Method: GET",
                                                                     "Access-Control-Request-Headers: x-anything"}, ""));
  // The preflight answers with the methods "GET, POST" and echoes the requested headers unchanged.
  EXPECT_EQ(header_of(preflight, "Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(header_of(preflight, "Access-Control-Allow-Headers"), "x-anything");

  // A tool call answers as an event stream; 2025-06-18 gets no priming event.
  std::string call = http.exchange(request("POST", "/mcp/", {kBoth, kJson, session},
                                           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"refuse"}})"));
  EXPECT_EQ(header_of(call, "Content-Type"), "text/event-stream");
  EXPECT_NE(call.find(R"(data: {"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"nope"}],"isError":true}})"),
            std::string::npos) << call;
  // Under 2025-06-18 the stream carries the answer but no empty priming event.
  EXPECT_EQ(call.find("data: \n"), std::string::npos) << call;

  std::string del = http.exchange(request("DELETE", "/mcp/", {session}, ""));
  EXPECT_EQ(status_of(del), 200);
  EXPECT_EQ(status_of(http.exchange(request("POST", "/mcp/", {kBoth, kJson, session}, kPing))), 404);
}

TEST(StreamableHttp, PrimingEventOnlyFor20251125) {
  HttpServer http;
  std::string init = http.exchange(request("POST", "/mcp/", {kBoth, kJson},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"));
  std::string session = "Mcp-Session-Id: " + header_of(init, "Mcp-Session-Id");
  std::string call = http.exchange(request("POST", "/mcp/", {kBoth, kJson, session},
                                           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"refuse"}})"));
  // Under 2025-11-25 the stream opens with a priming event that sets a 1000 ms retry and empty
  // data, before the message event.
  auto priming = call.find("retry: 1000\ndata: \n\n");
  auto answer = call.find("event: message");
  ASSERT_NE(priming, std::string::npos) << call;
  ASSERT_NE(answer, std::string::npos) << call;
  EXPECT_LT(priming, answer);
}

// A connection that has read up to some text of a response, and may go on reading.
class OpenExchange {
 public:
  // Connects and sends the request at once; nothing is read until read_until.
  OpenExchange(unsigned short port, const std::string& request) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket_, asio::buffer(request));
  }
  // Reads until `text` has arrived; false when the connection ends first.
  bool read_until(const std::string& text) {
    // Each read blocks without a timeout, so a server that neither sends nor closes hangs the
    // test.
    while (seen.find(text) == std::string::npos) {
      char buffer[4096];
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
      seen.append(buffer, n);
    }
    return true;
  }
  std::string seen;

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Returns the rest of the first "id: " line, skipping the 5 characters of "\nid: ", or "" when
// none.
std::string event_id_in(const std::string& text) {
  auto pos = text.find("\nid: ");
  if (pos == std::string::npos) return "";
  pos += 5;
  return text.substr(pos, text.find('\n', pos) - pos);
}

TEST(StreamableHttp, ResumesAStreamAfterTheLastEventSeen) {
  HttpServer http;
  std::string init = http.exchange(request("POST", "/mcp/", {kBoth, kJson},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"));
  std::string session = "Mcp-Session-Id: " + header_of(init, "Mcp-Session-Id");
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"ms":300}}})";
  const std::string answer = R"(data: {"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"waited"}],"isError":false}})";
  auto resume = [&](const std::string& last) {
    return request("GET", "/mcp/", {"Accept: text/event-stream", session, "Last-Event-ID: " + last}, "");
  };

  // The client drops the connection after the priming event; the tool goes on, and its
  // answer waits for the client's return.
  std::string primed;
  {
    OpenExchange post(http.port(), request("POST", "/mcp/", {kBoth, kJson, session}, call));
    ASSERT_TRUE(post.read_until("data: \n\n")) << post.seen;
    primed = event_id_in(post.seen);
  }
  ASSERT_FALSE(primed.empty());
  // Resuming from the priming event's id must deliver the answer and must not repeat the priming
  // event.
  std::string resumed = http.exchange(resume(primed));
  EXPECT_EQ(status_of(resumed), 200) << resumed;
  EXPECT_EQ(header_of(resumed, "Content-Type"), "text/event-stream");
  EXPECT_NE(resumed.find(answer), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("data: \n\n"), std::string::npos) << "the priming event came again:\n" << resumed;
  // After its last event, a resumed stream has nothing more to say.
  std::string after = http.exchange(resume(event_id_in(resumed)));
  EXPECT_EQ(status_of(after), 200) << after;
  EXPECT_EQ(after.find("data: "), std::string::npos) << after;

  // A connection still open when the client resumes loses the stream to the new one.
  OpenExchange stale(http.port(), request("POST", "/mcp/", {kBoth, kJson, session}, call));
  ASSERT_TRUE(stale.read_until("data: \n\n")) << stale.seen;
  // While the first connection is still open, a resume takes the stream over; the stale connection
  // then ends without ever seeing the message event.
  std::string taken = http.exchange(resume(event_id_in(stale.seen)));
  EXPECT_NE(taken.find(answer), std::string::npos) << taken;
  EXPECT_FALSE(stale.read_until("event: message")) << stale.seen;

  // Malformed ids and an id naming no known stream must all get 400.
  for (const std::string bad : {"abc", "1-", "-1", "1-2-3", "99-0"}) {
    EXPECT_EQ(status_of(http.exchange(resume(bad))), 400) << bad;
  }
}


// ---- bounds: sessions, connections, deadlines, the token ----

// A connection the test holds open and reads from on its own.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // False once the connection fails.
  bool send(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
    return !ec;
  }
  // Reads until `text` has arrived; false when the connection ends first.
  bool read_until(const std::string& text) {
    while (seen.find(text) == std::string::npos) {
      // Each read waits up to 10 s, so a silent server fails the test instead of hanging it.
      if (!read_some(std::chrono::seconds(10))) return false;
    }
    return true;
  }
  // Whether the server ends the connection within `limit`; what it sends meanwhile is kept.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // A poll timeout means the connection is still open; a readable socket that then fails to
      // read, as at end of stream, means it was closed. Data read meanwhile is kept.
      if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
      char buffer[4096];
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return true;
      seen.append(buffer, n);
    }
  }
  std::string seen;

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // Treats a poll timeout or error as a failed read.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec) return false;
    seen.append(buffer, n);
    return true;
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

std::string opened_session(HttpServer& http, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> headers = {kBoth, kJson};
  headers.insert(headers.end(), extra.begin(), extra.end());
  std::string init = http.exchange(request("POST", "/mcp/", headers, kInit));
  // An empty string signals that the initialize was refused.
  if (status_of(init) != 200) return "";
  return "Mcp-Session-Id: " + header_of(init, "Mcp-Session-Id");
}

std::string get_stream(const std::string& session) {
  return request("GET", "/mcp/", {"Accept: text/event-stream", session}, "");
}

TEST(HttpBounds, AFullSessionTableEndsTheLeastRecentlyUsedIdleSession) {
  HttpServer http([](HttpOptions& o) { o.max_sessions = 3; });
  auto ping = [&](const std::string& session) {
    return status_of(http.exchange(request("POST", "/mcp/", {kBoth, kJson, session}, kPing)));
  };
  const std::string a = opened_session(http), b = opened_session(http), c = opened_session(http);
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  // Pinging a makes b the least recently used of the three.
  ASSERT_EQ(ping(a), 200);  // b is now the least recently used
  const std::string d = opened_session(http);
  ASSERT_FALSE(d.empty()) << "a full table refused the new session";
  EXPECT_EQ(ping(b), 404) << "the least recently used session was kept";
  for (const std::string& kept : {a, c, d}) EXPECT_EQ(ping(kept), 200) << kept;

  // A session with an open stream is busy and stays; with every one busy a new one is refused.
  std::vector<std::unique_ptr<RawConnection>> streams;
  // An open GET stream makes a session busy; with all three busy the test expects a new initialize
  // to be refused with 503 and "Too many sessions", and every busy session to stay usable.
  for (const std::string& busy : {a, c, d}) {
    streams.push_back(std::make_unique<RawConnection>(http.port()));
    streams.back()->send(get_stream(busy));
    ASSERT_TRUE(streams.back()->read_until("text/event-stream")) << streams.back()->seen;
  }
  std::string refused = http.exchange(request("POST", "/mcp/", {kBoth, kJson}, kInit));
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(refused.find("Too many sessions"), std::string::npos) << refused;
  for (const std::string& kept : {a, c, d}) EXPECT_EQ(ping(kept), 200) << kept;
}

TEST(HttpBounds, DrainingARefusedBodyEndsAtTheReadDeadline) {
  HttpServer http([](HttpOptions& o) {
    o.max_body_bytes = 1024;
    o.io_timeout = std::chrono::milliseconds(500);
  });
  RawConnection client(http.port());
  // Announces a 1,000,000-byte body against a 1024-byte limit, so the 413 can come before the body
  // is read.
  client.send("POST /mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBoth + "\r\n" + kJson +
              "\r\nContent-Length: 1000000\r\n\r\n" + std::string(2000, ' '));
  ASSERT_TRUE(client.read_until("\r\n\r\n")) << client.seen;
  ASSERT_EQ(status_of(client.seen), 413) << client.seen;
  // The client trickles the rest of the body; the server stops reading it at the deadline and
  // closes, after which the client's writes fail.
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  // Sends one byte every 100 ms. The server is expected to stop draining at its 500 ms read
  // deadline and close, after which a write fails.
  while (!cut && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    cut = !client.send(" ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut) << "the refused body was still being drained after 10 s";
}

TEST(HttpBounds, ConnectionsBeyondTheCapShedTheOldestIdleOrSlowFirst) {
  HttpServer http([](HttpOptions& o) {
    o.max_connections = 3;
    o.io_timeout = std::chrono::seconds(60);
  });
  // The initialize connection closes after its reply, so it does not count toward the cap.
  const std::string session = opened_session(http);
  ASSERT_FALSE(session.empty());
  // The oldest connection carries a stream; two newer ones are slow to send their request.
  RawConnection stream(http.port());
  stream.send(get_stream(session));
  ASSERT_TRUE(stream.read_until("text/event-stream")) << stream.seen;
  RawConnection slow(http.port());
  slow.send("POST /mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawConnection slower(http.port());
  slower.send("POST /mcp/ HTTP/1.1\r\n");

  // A fourth connection is served; the oldest slow one made room, the stream stays.
  std::string pong = http.exchange(request("POST", "/mcp/", {kBoth, kJson, session}, kPing));
  EXPECT_EQ(status_of(pong), 200) << pong;
  EXPECT_TRUE(slow.closed_within(std::chrono::seconds(5))) << "the oldest slow connection is still open";
  EXPECT_FALSE(slower.closed_within(std::chrono::milliseconds(200)));
  EXPECT_FALSE(stream.closed_within(std::chrono::milliseconds(200))) << stream.seen;

  // An idle keep-alive connection is shed before the stream too.
  RawConnection idle(http.port());
  std::string keep_alive = request("POST", "/mcp/", {kBoth, kJson, session}, kPing);
  // 17 is the length of "Connection: close". Keep-alive leaves the connection open and idle after
  // its answer.
  keep_alive.replace(keep_alive.find("Connection: close"), 17, "Connection: keep-alive");
  idle.send(keep_alive);
  ASSERT_TRUE(idle.read_until("\"result\"")) << idle.seen;
  // Trace with a cap of 3: stream, slower and idle are open, so newest sheds slower; then stream,
  // idle and newest are open, so last sheds idle. The stream outlives both.
  RawConnection newest(http.port());
  EXPECT_TRUE(slower.closed_within(std::chrono::seconds(5))) << "the older slow connection is still open";
  RawConnection last(http.port());
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(5))) << "the idle connection is still open";
  EXPECT_FALSE(stream.closed_within(std::chrono::milliseconds(200))) << stream.seen;

}

TEST(HttpBounds, ConnectionsBeyondTheCapAllBusyShedTheOldest) {
  HttpServer http([](HttpOptions& o) {
    o.max_connections = 2;
    o.io_timeout = std::chrono::seconds(60);
  });
  const std::string a = opened_session(http), b = opened_session(http);
  ASSERT_FALSE(a.empty() || b.empty());
  RawConnection older(http.port());
  older.send(get_stream(a));
  ASSERT_TRUE(older.read_until("text/event-stream")) << older.seen;
  RawConnection newer(http.port());
  newer.send(get_stream(b));
  ASSERT_TRUE(newer.read_until("text/event-stream")) << newer.seen;
  // With both connections streaming, a third connection must close the older stream; the newer
  // stream stays open.
  std::string pong = http.exchange(request("POST", "/mcp/", {kBoth, kJson, b}, kPing));
  EXPECT_EQ(status_of(pong), 200) << pong;
  EXPECT_TRUE(older.closed_within(std::chrono::seconds(5))) << "the oldest stream is still open";
  EXPECT_FALSE(newer.closed_within(std::chrono::milliseconds(200))) << newer.seen;
}

TEST(HttpBounds, ABearerTokenGuardsEveryRequestButThePreflight) {
  for (bool sse : {false, true}) {
    HttpServer http([](HttpOptions& o) { o.bearer_token = "s3cret-T0ken"; }, sse);
    struct Case {
      const char* name;
      std::vector<std::string> headers;
      int status;
    };
    const int served = 200;
    // Only the exact token after "Bearer", in any case, is served. Near misses, a missing scheme
    // or another scheme all get 401.
    const std::vector<Case> cases = {
        {"no Authorization", {}, 401},
        {"a wrong token", {"Authorization: Bearer s3cret-T0kem"}, 401},
        {"the token with more after it", {"Authorization: Bearer s3cret-T0ken2"}, 401},
        {"a prefix of the token", {"Authorization: Bearer s3cret"}, 401},
        {"the scheme alone", {"Authorization: Bearer"}, 401},
        {"the token without a scheme", {"Authorization: s3cret-T0ken"}, 401},
        {"another scheme", {"Authorization: Basic s3cret-T0ken"}, 401},
        {"the token", {"Authorization: Bearer s3cret-T0ken"}, served},
        {"the scheme in lower case", {"Authorization: bearer s3cret-T0ken"}, served},
    };
    for (const Case& c : cases) {
      std::vector<std::string> headers = c.headers;
      std::string response;
      if (sse) {
        // The SSE stream: a refused request is answered at once, an admitted one streams.
        headers.push_back("Accept: text/event-stream");
        RawConnection client(http.port());
        client.send(request("GET", "/mcp/", headers, ""));
        // Only the headers are read, because an admitted stream stays open and would never reach
        // end of stream.
        client.read_until("\r\n\r\n");
        response = client.seen;
      } else {
        headers.insert(headers.end(), {kBoth, kJson});
        response = http.exchange(request("POST", "/mcp/", headers, kInit));
      }
      EXPECT_EQ(status_of(response), c.status) << (sse ? "sse: " : "http: ") << c.name << "\n" << response;
      if (c.status == 401) {
        // Every refusal must name the Bearer scheme in WWW-Authenticate.
        EXPECT_EQ(header_of(response, "WWW-Authenticate"), "Bearer") << c.name;
      }
    }
    std::string preflight = http.exchange(
        request("OPTIONS", "/mcp/", {"Origin: http://app.test", "Access-Control-Request-Method: POST",
                                     "Access-Control-Request-Headers: authorization"}, ""));
    EXPECT_EQ(status_of(preflight), 200) << preflight;
    // A preflight without Authorization is still served. Any other request without the token gets
    // 401, even on a path that is not served.
    EXPECT_EQ(status_of(http.exchange(request("GET", "/elsewhere", {}, ""))), 401);
  }
}

TEST(HttpRules, BearerMatches) {
  struct {
    const char* header;
    bool matches;
  } cases[] = {{"Bearer tok-1", true},  {"bearer tok-1", true},   {"BEARER  tok-1", true},  {"Bearer tok-1 ", true},
               {"Bearer tok-2", false}, {"Bearer tok-1x", false}, {"Bearer tok", false},    {"Bearer ", false},
               {"Bearer", false},       {"tok-1", false},         {"Basic tok-1", false},   {"", false},
               {"Bearertok-1", false},  {"Bearer tok-1 tok-1", false}};
  for (const auto& c : cases) EXPECT_EQ(http_rules::bearer_matches(c.header, "tok-1"), c.matches) << c.header;
  EXPECT_FALSE(http_rules::bearer_matches("Bearer ", "")) << "an empty token matches nothing";
}

}  // namespace
}  // namespace mcp
