// A Model Context Protocol server for tools-only servers: JSON-RPC 2.0, the lifecycle with
// version negotiation (2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25), a tool registry and
// three transports (stdio, streamable HTTP, and the HTTP+SSE transport of 2024-11-05).
// On streamable HTTP a tool call's answer comes as an event stream; for a 2025-11-25 client it
// is resumable (a client that lost the connection reads the events after the last one it saw
// with GET and Last-Event-ID, the call running on meanwhile), an older client's call is
// cancelled when its connection goes. A session keeps its newest 16 resumable streams at most,
// dropping the oldest first while their events hold more than 8 MiB.
//
// Each tool is declared once as a `Tool`; its input schema, the defaults applied to absent
// arguments, argument validation and dispatch all come from that declaration.
//
// Threads: a Server and everything it serves run on the one thread that runs the
// io_context handed to a serve function; tool handlers run on that thread too, so a handler
// that blocks holds up every other call, and one that awaits (a timer, a socket) lets them run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace boost::asio {
class io_context;
}

namespace mcp {

using Json = nlohmann::ordered_json;

// JSON-schema types of tool parameters.
enum class Type { string, integer, number, boolean, object, array };

enum class Required { yes, no };
enum class Offered { yes, no };

struct Param {
  std::string name{};
  Type type = Type::string;
  std::string description{};
  // A required parameter has no default. An optional one without a default is left out of
  // the handler's arguments when the client leaves it out.
  Required required = Required::no;
  std::optional<Json> default_value{};
};

// Sent as the tool's "annotations" object (title, readOnlyHint, destructiveHint,
// idempotentHint, openWorldHint).
struct Annotations {
  std::string title{};
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
  bool open_world = true;
};

// What a tool answers: one text content item, flagged as a tool error or not.
struct ToolResult {
  std::string text{};
  bool is_error = false;

  static ToolResult success(std::string text) { return {std::move(text), false}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }
};

class Session;

// What a running tool call offers its handler besides the arguments: progress reports to a
// client that asked for them, and whether the client has cancelled the call. Cheap to copy;
// every copy speaks for the same call. A default-constructed Call stands for a call without
// a client behind it: no progress is wanted and it is never cancelled.
class Call {
 public:
  Call() = default;

  // True when the request carried a progress token (params._meta.progressToken).
  bool wants_progress() const;

  // Sends notifications/progress (the request's token, `progress`, and `total` and `message`
  // when given) to a client that asked for progress, on the channel of this request and ahead
  // of its answer. Sends nothing when no progress was asked for, once the call is cancelled or
  // answered, or when `progress` is not above the last value sent: the client sees a strictly
  // increasing sequence.
  void progress(double progress, std::optional<double> total = std::nullopt, const std::string& message = {}) const;

  // True once the client sent notifications/cancelled for this call or its session ended.
  bool cancelled() const;

  struct State;

 private:
  friend class Server;
  explicit Call(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// How a tool meets the client's notifications/cancelled.
enum class Cancellation {
  // The handler's pending asynchronous operation fails with operation_aborted, and whatever
  // it answers is dropped.
  abort,
  // The handler is left running and sees Call::cancelled(); it stops at a point of its
  // choosing, and its answer is sent (a client that stopped waiting ignores it). The end of
  // the session still aborts it.
  cooperative,
};

// A tool's work. `arguments` is an object holding every declared parameter the client gave
// (validated against its type; integral floats given for integers come as integers) plus the
// defaults of those it left out; parameters the tool does not declare are dropped. An
// exception that escapes the handler becomes a tool error carrying its what() text. The
// coroutine may be cancelled as its tool's Cancellation says.
//
// Made from a callable taking (Json arguments) or (Json arguments, Call call). The callable is
// kept alive until the coroutine it returned has finished, so a coroutine lambda may use its
// captures throughout.
class ToolHandler {
 public:
  using Function = std::function<boost::asio::awaitable<ToolResult>(Json, Call)>;
  ToolHandler() = default;
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<ToolResult>, F&, Json, Call>
  ToolHandler(F f) : function_(std::move(f)) {}
  template <class F>
    requires(std::is_invocable_r_v<boost::asio::awaitable<ToolResult>, F&, Json> &&
             !std::is_invocable_r_v<boost::asio::awaitable<ToolResult>, F&, Json, Call>)
  ToolHandler(F f)
      : function_([f = std::move(f)](Json arguments, Call) mutable { return f(std::move(arguments)); }) {}

  explicit operator bool() const { return static_cast<bool>(function_); }
  boost::asio::awaitable<ToolResult> operator()(Json arguments, Call call = {}) const {
    return function_(std::move(arguments), std::move(call));
  }

 private:
  Function function_;
};

struct Tool {
  std::string name{};
  // Sent joined with "\n"; must hold at least one non-empty line.
  std::vector<std::string> description_lines{};
  std::vector<Param> params{};
  std::optional<Annotations> annotations{};
  // A tool not offered is registered but absent from tools/list, and a call to it is
  // answered as a call to an unknown tool.
  Offered offered = Offered::yes;
  ToolHandler handler{};
  Cancellation cancellation = Cancellation::abort;
};

struct ServerInfo {
  std::string name{};
  std::string version{};
  // Sent in the initialize result when not empty.
  std::string instructions{};
  // The vlog logger the framework writes its own records to.
  std::string logger = "mcp";
};

// The protocol core: the tool table and the answers to JSON-RPC messages. Transports own
// Sessions and hand each incoming message to handle(). Must outlive every transport serving it.
class Server {
 public:
  explicit Server(ServerInfo info);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool after those already registered (tools/list keeps this order).
  // Throws std::invalid_argument, registering nothing, for an empty or duplicate name, a
  // description without text, a duplicate parameter name, a required parameter with a
  // default, a default that does not fit its type, or an empty handler.
  void add_tool(Tool tool);

  const ServerInfo& info() const;
  // The "tools" array of tools/list: offered tools in registration order.
  Json tool_list() const;

  // The answer to one JSON-RPC message (an object, or a batch array) from `session`, or
  // nullopt when nothing is to be sent (notifications, client responses, cancelled requests).
  // Messages the server sends while a request runs (progress notifications) go to `notify`,
  // the transport's channel for that request, always ahead of the answer; without one they
  // are dropped. Never throws for anything the client sent.
  using Notify = std::function<void(const Json& message)>;
  boost::asio::awaitable<std::optional<Json>> handle(std::shared_ptr<Session> session, Json message,
                                                     Notify notify = {});

  // The answer to a text that is not JSON (-32700, id null).
  static Json parse_error(const std::string& detail);

  // A message's JSON text parsed; throws std::invalid_argument with the reason for text that
  // is not JSON or that nests arrays and objects deeper than kMaxNesting levels (which every
  // recursive step after parsing could not be trusted with).
  static constexpr int kMaxNesting = 1000;
  static Json parse_message(std::string_view text);

 private:
  struct Impl;
  struct Methods;
  std::unique_ptr<Impl> impl_;
};

struct HttpOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0: any free port, reported through on_listening
  // Streamable HTTP: the endpoint for POST, GET and DELETE. HTTP+SSE: the stream's path.
  // A trailing "/" is optional in requests.
  std::string path = "/mcp/";
  // HTTP+SSE only: where clients POST their messages (with ?session_id=...).
  std::string message_path = "/messages/";
  // CORS: origins admitted for browser requests, exactly ("*" admits any).
  std::vector<std::string> allow_origins{};
  // Trusted hosts: a request whose Host is outside this list is refused with 421 before the
  // endpoint. Entries: "*", "name", "name:port", "name:*", "*.domain" (and "*.domain:port").
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "[::1]"};
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Deadline of every read of a request and of every write. A request's whole read (headers
  // and body) has one deadline, and so has the draining of a refused body.
  std::chrono::milliseconds io_timeout{30000};
  // Open connections at most. A connection beyond it sheds an older one: the oldest of those
  // waiting for a request or still reading one first, else the oldest of all.
  std::size_t max_connections = 512;
  // Sessions at most. A new session beyond it ends the least recently used idle one (no open
  // stream, no request running); only when every session is busy is it refused (503).
  std::size_t max_sessions = 10000;
  // When not empty, every request but a CORS preflight must carry "Authorization: Bearer
  // <token>"; any other is answered 401 with "WWW-Authenticate: Bearer". Never logged.
  std::string bearer_token{};
  // Interval of the comment lines that keep idle SSE streams open.
  std::chrono::milliseconds keep_alive{15000};
  // A streamable HTTP session without traffic, open stream or running request this long ends.
  std::chrono::milliseconds session_idle_timeout{30 * 60 * 1000};
  // The `retry` field (milliseconds) sent to 2025-11-25 clients.
  std::chrono::milliseconds sse_retry{1000};
  // Called once the socket listens, with its port.
  std::function<void(unsigned short)> on_listening{};
};

// Why serving ended early; empty when it ended normally.
struct ServeResult {
  std::string error{};
  bool ok() const { return error.empty(); }
};

enum class Signals { handle, ignore };

// Each runs `io` until the transport stops: standard input closes (stdio), SIGINT or SIGTERM
// arrives (under Signals::handle), or io.stop() is called. Requests still running are then
// abandoned. Only HTTP transports fail early: when the address cannot be bound.
ServeResult serve_stdio(Server& server, boost::asio::io_context& io, Signals signals = Signals::handle);
ServeResult serve_streamable_http(Server& server, boost::asio::io_context& io, const HttpOptions& options,
                                  Signals signals = Signals::handle);
ServeResult serve_sse(Server& server, boost::asio::io_context& io, const HttpOptions& options,
                      Signals signals = Signals::handle);

}  // namespace mcp
