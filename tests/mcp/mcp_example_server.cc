// A small MCP server on lib/mcp for the tests that drive it with the official clients.
//
//   mcp_example_server stdio
//   mcp_example_server http|sse [--port N] [--path P] [--allow-origin O] [--keep-alive-ms N]
//
// With the HTTP transports it writes "listening on <port>" to standard error once it listens
// (port 0, the default, picks a free port on 127.0.0.1).
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/mcp/server.h"

namespace asio = boost::asio;

namespace {

// Registers six tools, each a name, description lines, typed parameters and a coroutine handler
// that returns a ToolResult.
void add_tools(mcp::Server& server) {
  server.add_tool({.name = "echo",
                   .description_lines = {"Echoes a text back.", "Handy for checking a connection."},
                   .params = {{.name = "text", .type = mcp::Type::string, .description = "The text to echo",
                               .required = mcp::Required::yes}},
                   .annotations = mcp::Annotations{"Echo", true, false, true, false},
                   .handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
                     // The one required "text" argument comes back unchanged as the success text.
                     co_return mcp::ToolResult::success(args["text"].get<std::string>());
                   }});
  server.add_tool({.name = "add",
                   .description_lines = {"Adds two integers."},
                   .params = {{.name = "a", .type = mcp::Type::integer, .description = "First addend",
                               .required = mcp::Required::yes},
                              {.name = "b", .type = mcp::Type::integer, .description = "Second addend",
                               .default_value = 0}},
                   .handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
                     // The sum is done in long long. With a=2 and b=3 the text is "5". The handler
                     // reads b unconditionally and relies on its declared default of 0.
                     co_return mcp::ToolResult::success(
                         std::to_string(args["a"].get<long long>() + args["b"].get<long long>()));
                   }});
  server.add_tool({.name = "slow",
                   .description_lines = {"Waits on a timer, then answers with the milliseconds waited."},
                   .params = {{.name = "ms", .type = mcp::Type::integer, .description = "How long to wait",
                               .default_value = 200}},
                   .handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
                     long long ms = args["ms"].get<long long>();
                     // The timer uses the handler's own executor. The wait suspends only this
                     // coroutine, so other requests on the same io_context go on meanwhile. With
                     // ms=200 the answer is "waited 200 ms".
                     asio::steady_timer timer(co_await asio::this_coro::executor);
                     timer.expires_after(std::chrono::milliseconds(ms));
                     co_await timer.async_wait(asio::use_awaitable);
                     co_return mcp::ToolResult::success("waited " + std::to_string(ms) + " ms");
                   }});
  server.add_tool({.name = "divide",
                   .description_lines = {"Divides two integers; dividing by zero is a tool error,",
                                         "a negative divisor throws."},
                   .params = {{.name = "a", .type = mcp::Type::integer, .required = mcp::Required::yes},
                              {.name = "b", .type = mcp::Type::integer, .required = mcp::Required::yes}},
                   .handler = [](mcp::Json args) -> asio::awaitable<mcp::ToolResult> {
                     long long b = args["b"].get<long long>();
                     // Zero comes back as a tool error result, while a negative divisor throws.
                     // The two give clients different failures. Only positive divisors reach the
                     // division, which truncates toward zero: 7 / 2 gives "3".
                     if (b == 0) co_return mcp::ToolResult::error("division by zero");
                     if (b < 0) throw std::runtime_error("negative divisor " + std::to_string(b));
                     co_return mcp::ToolResult::success(std::to_string(args["a"].get<long long>() / b));
                   }});
  server.add_tool({.name = "count",
                   .description_lines = {"Counts to n, a millisecond a step, reporting each step as progress;",
                                         "a cancelled count stops and answers how far it got."},
                   .params = {{.name = "n", .type = mcp::Type::integer, .description = "Where to stop",
                               .default_value = 5}},
                   .handler = [](mcp::Json args, mcp::Call call) -> asio::awaitable<mcp::ToolResult> {
                     const long long n = args["n"].get<long long>();
                     long long done = 0;
                     asio::steady_timer timer(co_await asio::this_coro::executor);
                     // cancelled() is checked before each one-millisecond step. A cancel arriving
                     // during a wait still finishes that step and reports its progress. With n=5
                     // and no cancel there are five progress reports, "step 1" to "step 5", and
                     // the answer is "counted to 5". With n=0 the answer is "counted to 0".
                     while (done < n && !call.cancelled()) {
                       timer.expires_after(std::chrono::milliseconds(1));
                       co_await timer.async_wait(asio::use_awaitable);
                       ++done;
                       call.progress(static_cast<double>(done), static_cast<double>(n), "step " + std::to_string(done));
                     }
                     co_return mcp::ToolResult::success("counted to " + std::to_string(done));
                   },
                   .cancellation = mcp::Cancellation::cooperative});
  // Offered::no registers the tool but leaves it unoffered, as its description says.
  server.add_tool({.name = "hidden",
                   .description_lines = {"Registered but not offered."},
                   .offered = mcp::Offered::no,
                   .handler = [](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
                     co_return mcp::ToolResult::success("should never run");
                   }});
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means bad arguments, 1 means the chosen transport reported an error, and 0 means
  // serving ended without one.
  if (argc < 2) {
    std::cerr << "usage: mcp_example_server stdio|http|sse [--port N] [--path P] [--allow-origin O]\n";
    return 2;
  }
  std::string transport = argv[1];
  mcp::HttpOptions options;
  options.port = 0;
  // Flags are read as flag and value pairs from argv[2]. The condition i + 1 < argc means a last
  // flag with no value is never read.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") options.port = static_cast<unsigned short>(std::stoi(value));
    else if (flag == "--path") options.path = value;
    else if (flag == "--allow-origin") options.allow_origins.push_back(value);
    else if (flag == "--keep-alive-ms") options.keep_alive = std::chrono::milliseconds(std::stoi(value));
    else if (flag == "--idle-ms") options.session_idle_timeout = std::chrono::milliseconds(std::stoi(value));
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  // Tests read this line from standard error to learn the port that was picked. std::endl flushes
  // it at once.
  options.on_listening = [](unsigned short port) { std::cerr << "listening on " << port << std::endl; };
  mcp::Server server({.name = "example-server", .version = "1.0.0"});
  add_tools(server);
  asio::io_context io;
  mcp::ServeResult result;
  // stdio serves on the process's own standard streams and takes none of the HTTP options.
  if (transport == "stdio") result = mcp::serve_stdio(server, io);
  else if (transport == "http") result = mcp::serve_streamable_http(server, io, options);
  else if (transport == "sse") {
    // For SSE, a path equal to "/mcp/" becomes "/sse". Any other path, including one given with
    // --path, is kept.
    if (options.path == "/mcp/") options.path = "/sse";
    result = mcp::serve_sse(server, io, options);
  } else {
    std::cerr << "unknown transport " << transport << "\n";
    return 2;
  }
  // Each serve function returns only when serving ends. Its error text goes to standard error.
  if (!result.ok()) {
    std::cerr << result.error << "\n";
    return 1;
  }
  return 0;
}
