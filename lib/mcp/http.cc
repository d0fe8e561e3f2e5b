// The HTTP transports on Beast: streamable HTTP and the HTTP+SSE transport of 2024-11-05,
// behind CORS, the trusted-host filter, the optional bearer token and Origin validation, in
// that order; with bounded tables of connections and sessions.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/log/log.h"
#include "lib/mcp/http_rules.h"
#include "lib/mcp/server.h"
#include "lib/mcp/session.h"

namespace mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
// How long a refused body is read after its 413 at most, so the client can read the answer
// before the close resets the connection.
constexpr std::chrono::milliseconds kLinger{1000};

enum class Kind { streamable, sse };

std::string wire(const Json& message) { return message.dump(-1, ' ', true, Json::error_handler_t::replace); }

Json http_error_body(const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", message}}}};
}

Headers session_header(const std::string& id) {
  Headers h;
  h.emplace_back("Mcp-Session-Id", id);
  return h;
}

Headers allow_header(const char* methods) {
  Headers h;
  h.emplace_back("Allow", methods);
  return h;
}

std::string header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? std::string() : std::string(it->value());
}

bool has_header(const Request& req, std::string_view name) {
  return req.find(beast::string_view(name.data(), name.size())) != req.end();
}

std::string sse_event(std::string_view event, const std::string& id, const std::string& data) {
  std::string text;
  if (!event.empty()) text += "event: " + std::string(event) + "\n";
  if (!id.empty()) text += "id: " + id + "\n";
  text += "data: " + data + "\n\n";
  return text;
}

// Events a streamable stream keeps for a client that resumes it.
constexpr std::size_t kMaxHistory = 256;
// The streams of one session that a client can resume, and the bytes their events may hold.
constexpr std::size_t kMaxResumable = 16;
constexpr std::size_t kMaxResumableBytes = 8 * 1024 * 1024;

// An event stream that one coroutine writes; others queue events and wake it. A resumable
// stream keeps its events with their ids, so a client whose connection dropped can ask for
// those after the last one it saw (GET with Last-Event-ID) and read the rest as they come.
struct EventStream {
  EventStream(asio::any_io_executor ex, std::uint64_t number = 0, bool resumable = false)
      : wake(ex), number(number), resumable(resumable) {}
  std::deque<std::string> queue;
  asio::steady_timer wake;
  bool closing = false;  // ends once the queue is written
  bool gone = false;     // no connection writes it: it failed or ended
  std::uint64_t attachment = 0;  // counts the connections that took it up
  std::uint64_t number;  // its place in the session: event ids are "<number>-<sequence>"
  bool resumable;
  std::uint64_t next_sequence = 0;
  std::deque<std::pair<std::uint64_t, std::string>> history;
  std::size_t history_bytes = 0;

  // An event without an id.
  void push(std::string event) {
    if (gone || closing) return;
    queue.push_back(std::move(event));
    wake.cancel();
  }
  // An event with the stream's next id.
  void send(std::string_view event, const std::string& data) { emit(sse_event(event, next_id(), data)); }
  // The priming event of 2025-11-25: an id and an empty data line, after the reconnection delay.
  void prime(std::chrono::milliseconds retry) {
    emit("id: " + next_id() + "\nretry: " + std::to_string(retry.count()) + "\ndata: \n\n");
  }
  void close() {
    closing = true;
    wake.cancel();
  }
  // Readies the stream for a new connection, which will write the events after `sequence`
  // and then the rest as they come.
  void resume_after(std::uint64_t sequence) {
    gone = false;
    queue.clear();
    for (const auto& [n, text] : history) {
      if (n > sequence) queue.push_back(text);
    }
  }

 private:
  std::string next_id() { return std::to_string(number) + "-" + std::to_string(next_sequence++); }
  void emit(std::string event) {
    if (closing) return;
    if (resumable) {
      history_bytes += event.size();
      history.emplace_back(next_sequence - 1, event);
      if (history.size() > kMaxHistory) {
        history_bytes -= history.front().second.size();
        history.pop_front();
      }
    }
    if (gone) return;
    queue.push_back(std::move(event));
    wake.cancel();
  }
};

// "<stream>-<sequence>" as the ids of EventStream::send and prime.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_event_id(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t stream = 0, sequence = 0;
  auto a = std::from_chars(id.data(), id.data() + dash, stream);
  auto b = std::from_chars(id.data() + dash + 1, id.data() + id.size(), sequence);
  if (a.ec != std::errc() || a.ptr != id.data() + dash || dash == 0 || b.ec != std::errc() ||
      b.ptr != id.data() + id.size() || dash + 1 == id.size()) {
    return std::nullopt;
  }
  return std::make_pair(stream, sequence);
}

// One accepted connection. `waiting` is true while it waits for a request or reads one (or
// drains a refused body): such a connection is idle or slow, and the first to be shed.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool waiting = true;
  Clock::time_point since = Clock::now();  // when `waiting` last changed
  bool shed = false;
  std::list<std::shared_ptr<Connection>>::iterator place;

  void wait_for_request() {
    waiting = true;
    since = Clock::now();
  }
  void serve_request() {
    waiting = false;
    since = Clock::now();
  }
};

struct HttpSession {
  std::string id;
  std::shared_ptr<Session> protocol = std::make_shared<Session>();
  std::shared_ptr<EventStream> stream;  // GET stream (streamable) or the session's stream (SSE)
  Clock::time_point last_seen = Clock::now();
  int open_requests = 0;
  std::uint64_t next_stream = 1;  // 0 is the GET stream
  // The newest streams of 2025-11-25 POSTs, by number.
  std::map<std::uint64_t, std::shared_ptr<EventStream>> resumable;
};


class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(Server& server, asio::io_context& io, const HttpOptions& options, Kind kind)
      : server_(server), io_(io), opts_(options), kind_(kind), log_(vlog::get(server.info().logger)) {}

  tcp::acceptor& acceptor() { return acceptor_; }

  std::string listen() {
    tcp::acceptor& acceptor = acceptor_;
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(opts_.host, std::to_string(opts_.port), ec);
    if (ec || endpoints.empty()) return "cannot resolve " + opts_.host + ": " + ec.message();
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + opts_.host + ":" + std::to_string(opts_.port) + ": " + ec.message();
    return {};
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    tcp::acceptor& acceptor = acceptor_;
    bool failing = false;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(use_ec(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of file descriptors, say: the waiting connection stays in the backlog and the
        // next attempt fails at once, so pause rather than spin, and say so once a spell.
        if (!failing) log_.warning("accept failed: " + ec.message() + "; retrying every 100 ms");
        failing = true;
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_ec(ec));
        if (ec) co_return;
        continue;
      }
      if (failing) log_.info("accepting connections again");
      failing = false;
      // An answer goes out as several small writes (headers, events, the last chunk); without
      // this the kernel would hold each one back until the client acknowledged the one before.
      socket.set_option(tcp::no_delay(true), ec);
      while (connections_.size() >= std::max<std::size_t>(opts_.max_connections, 1)) shed_one();
      auto conn = std::make_shared<Connection>(std::move(socket));
      conn->place = connections_.insert(connections_.end(), conn);
      asio::co_spawn(io_, connection(conn), asio::detached);
    }
  }

  asio::awaitable<void> sweep() {
    auto self = shared_from_this();
    auto period = std::clamp<std::chrono::milliseconds>(opts_.session_idle_timeout / 4, std::chrono::milliseconds(10),
                                                        std::chrono::milliseconds(30000));
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(period);
      boost::system::error_code ec;
      co_await timer.async_wait(use_ec(ec));
      if (ec) co_return;
      auto now = Clock::now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        HttpSession& s = *it->second;
        bool busy = s.stream || s.open_requests > 0 || s.protocol->running() > 0;
        if (kind_ == Kind::streamable && !busy && now - s.last_seen > opts_.session_idle_timeout) {
          log_.debug("session " + s.id + " expired");
          s.protocol->cancel_all();
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  // ---- bounds ----

  // Closes one connection to make room for a new one: the oldest of those idle or slow, else
  // the oldest of all. Its descriptor is free at once; its coroutine ends on its next step.
  void shed_one() {
    auto victim = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (victim == connections_.end()) {
        victim = it;
        continue;
      }
      const Connection& c = **it;
      const Connection& v = **victim;
      if (c.waiting != v.waiting ? c.waiting : c.since < v.since) victim = it;
    }
    if (victim == connections_.end()) return;
    std::shared_ptr<Connection> conn = *victim;
    connections_.erase(victim);
    conn->shed = true;
    log_.debug(std::string("connection shed to make room (") + (conn->waiting ? "idle or slow" : "busy") + ")");
    boost::system::error_code ignored;
    conn->stream.socket().close(ignored);
  }

  // Room for one more session: true when the table has it or an idle session was ended for
  // it (the least recently used one); false when every session is busy.
  bool make_room_for_session() {
    if (sessions_.size() < std::max<std::size_t>(opts_.max_sessions, 1)) return true;
    std::shared_ptr<HttpSession> oldest;
    for (const auto& [id, s] : sessions_) {
      const bool busy = s->stream || s->open_requests > 0 || s->protocol->running() > 0;
      if (!busy && (!oldest || s->last_seen < oldest->last_seen)) oldest = s;
    }
    if (!oldest) return false;
    log_.debug("session " + oldest->id + " ended to make room for a new one");
    end_session(oldest);
    return true;
  }

  // ---- writing ----

  void add_cors(const Request& req, Headers& headers) const {
    std::string origin = header(req, "Origin");
    if (origin.empty()) return;
    for (const std::string& o : opts_.allow_origins) {
      if (o == "*" || o == origin) {
        headers.emplace_back("Access-Control-Allow-Origin", o == "*" ? "*" : origin);
        headers.emplace_back("Access-Control-Expose-Headers", "Mcp-Session-Id");
        if (o != "*") headers.emplace_back("Vary", "Origin");
        return;
      }
    }
  }

  asio::awaitable<bool> send(beast::tcp_stream& stream, const Request& req, http::status status, std::string body,
                             std::string_view content_type, Headers headers = {}) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "mcp");
    if (!content_type.empty()) {
      res.set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
    }
    add_cors(req, headers);
    for (auto& [name, value] : headers) res.set(name, value);
    res.body() = std::move(body);
    co_return co_await write_response(stream, req, res);
  }

  // Writes `res` whole, under the write deadline; true when the connection may go on.
  asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req,
                                       http::response<http::string_body>& res) {
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    boost::system::error_code ec;
    stream.expires_after(opts_.io_timeout);
    co_await http::async_write(stream, res, use_ec(ec));
    co_return !ec && req.keep_alive();
  }

  asio::awaitable<bool> send_error(beast::tcp_stream& stream, const Request& req, http::status status,
                                   const std::string& message, Headers headers = {}) {
    co_return co_await send(stream, req, status, wire(http_error_body(message)), "application/json",
                            std::move(headers));
  }

  asio::awaitable<bool> write_chunk(beast::tcp_stream& stream, const std::string& text) {
    boost::system::error_code ec;
    stream.expires_after(opts_.io_timeout);
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), use_ec(ec));
    co_return !ec;
  }

  asio::awaitable<bool> start_event_stream(beast::tcp_stream& stream, const Request& req, Headers headers) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "mcp");
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    add_cors(req, headers);
    for (auto& [name, value] : headers) res.set(name, value);
    res.chunked(true);
    res.keep_alive(req.keep_alive());
    http::response_serializer<http::empty_body> sr{res};
    boost::system::error_code ec;
    stream.expires_after(opts_.io_timeout);
    co_await http::async_write_header(stream, sr, use_ec(ec));
    co_return !ec;
  }

  asio::awaitable<bool> end_event_stream(beast::tcp_stream& stream, const Request& req) {
    boost::system::error_code ec;
    stream.expires_after(opts_.io_timeout);
    co_await asio::async_write(stream, http::make_chunk_last(), use_ec(ec));
    co_return !ec && req.keep_alive();
  }

  // Writes `events` until it is closed or the connection fails, with keep-alive comments
  // while idle; gives up at once when another connection takes the stream over. Returns
  // whether the connection may carry another request.
  asio::awaitable<bool> pump(beast::tcp_stream& stream, const Request& req, std::shared_ptr<EventStream> events) {
    const std::uint64_t mine = ++events->attachment;
    auto taken = [&] { return events->attachment != mine; };
    auto fail = [&] {
      if (!taken()) events->gone = true;
      return false;
    };
    for (;;) {
      while (!events->queue.empty()) {
        if (taken()) co_return false;
        std::string next = std::move(events->queue.front());
        events->queue.pop_front();
        if (!co_await write_chunk(stream, next)) co_return fail();
      }
      if (taken()) co_return false;
      if (events->closing) break;
      events->wake.expires_after(opts_.keep_alive);
      boost::system::error_code ec;
      co_await events->wake.async_wait(use_ec(ec));
      if (taken()) co_return false;
      if (!ec && events->queue.empty() && !events->closing) {
        if (!co_await write_chunk(stream, ": keep-alive\n\n")) co_return fail();
      }
    }
    bool keep = co_await end_event_stream(stream, req);
    if (!taken()) events->gone = true;
    co_return keep;
  }

  // ---- middleware and routing ----

  asio::awaitable<bool> preflight(beast::tcp_stream& stream, const Request& req) {
    std::string origin = header(req, "Origin");
    std::string method = header(req, "Access-Control-Request-Method");
    bool origin_ok = false;
    for (const std::string& o : opts_.allow_origins) origin_ok = origin_ok || o == "*" || o == origin;
    bool method_ok = method == "GET" || method == "POST";
    if (!origin_ok || !method_ok) {
      std::string why = !origin_ok && !method_ok ? "origin, method" : !origin_ok ? "origin" : "method";
      co_return co_await send(stream, req, http::status::bad_request, "Disallowed CORS " + why, "text/plain");
    }
    Headers h = {{"Access-Control-Allow-Origin", origin},
                 {"Access-Control-Allow-Methods", "GET, POST"},
                 {"Access-Control-Max-Age", "600"},
                 {"Vary", "Origin"}};
    std::string requested = header(req, "Access-Control-Request-Headers");
    if (!requested.empty()) h.emplace_back("Access-Control-Allow-Headers", requested);
    http::response<http::string_body> res{http::status::ok, req.version()};
    for (auto& [name, value] : h) res.set(name, value);
    res.set(http::field::content_type, "text/plain");
    res.body() = "OK";
    co_return co_await write_response(stream, req, res);
  }

  asio::awaitable<bool> route(beast::tcp_stream& stream, Request& req) {
    // 1. CORS: preflights are answered here, before anything else sees them.
    if (req.method() == http::verb::options && has_header(req, "Origin") &&
        has_header(req, "Access-Control-Request-Method")) {
      co_return co_await preflight(stream, req);
    }
    // 2. Trusted hosts.
    if (!http_rules::host_allowed(header(req, "Host"), opts_.allowed_hosts)) {
      co_return co_await send(stream, req, http::status::misdirected_request, "Invalid Host header", "text/plain");
    }
    // 3. The bearer token, when one is set.
    if (!opts_.bearer_token.empty() &&
        !http_rules::bearer_matches(header(req, "Authorization"), opts_.bearer_token)) {
      Headers challenge;
      challenge.emplace_back("WWW-Authenticate", "Bearer");
      co_return co_await send_error(stream, req, http::status::unauthorized, "Unauthorized: a valid bearer token is required",
                                    std::move(challenge));
    }
    std::string_view target(req.target().data(), req.target().size());
    bool at_endpoint = http_rules::path_matches(target, opts_.path);
    bool at_messages = kind_ == Kind::sse && http_rules::path_matches(target, opts_.message_path);
    if (!at_endpoint && !at_messages) co_return co_await send(stream, req, http::status::not_found, "Not Found", "text/plain");
    // 4. Origin validation.
    std::string origin = header(req, "Origin");
    if (has_header(req, "Origin") && !http_rules::origin_allowed(origin, opts_.allow_origins, opts_.allowed_hosts)) {
      co_return co_await send_error(stream, req, http::status::forbidden, "Forbidden: invalid Origin header");
    }
    std::string version = header(req, "MCP-Protocol-Version");
    if (has_header(req, "MCP-Protocol-Version") && !is_supported_version(version)) {
      // Checked here for the SSE transport; the streamable endpoint checks it after the session.
      if (kind_ == Kind::sse) {
        co_return co_await send_error(stream, req, http::status::bad_request,
                                      "Bad Request: unsupported protocol version " + version);
      }
    }
    if (kind_ == Kind::sse) {
      if (at_endpoint) {
        if (req.method() == http::verb::get) co_return co_await sse_stream(stream, req);
        co_return co_await send(stream, req, http::status::method_not_allowed, "Method Not Allowed", "text/plain",
                                allow_header("GET"));
      }
      if (req.method() == http::verb::post) co_return co_await sse_message(stream, req);
      co_return co_await send(stream, req, http::status::method_not_allowed, "Method Not Allowed", "text/plain",
                              allow_header("POST"));
    }
    switch (req.method()) {
      case http::verb::post: co_return co_await streamable_post(stream, req);
      case http::verb::get: co_return co_await streamable_get(stream, req);
      case http::verb::delete_: co_return co_await streamable_delete(stream, req);
      default:
        co_return co_await send(stream, req, http::status::method_not_allowed, "Method Not Allowed", "text/plain",
                                allow_header("GET, POST, DELETE"));
    }
  }

  // The session a request names: found, or the answer already sent (400 without an id,
  // 404 for an unknown one) and the connection's fate in `keep`.
  struct Lookup {
    std::shared_ptr<HttpSession> session;
    bool keep = false;
  };
  // Refusals bind the written answer to a local before building the Lookup: GCC 12 miscompiles
  // `co_return T{..., co_await f(temporaries)}`.
  asio::awaitable<Lookup> find_session(beast::tcp_stream& stream, const Request& req) {
    if (!has_header(req, "Mcp-Session-Id")) {
      const bool keep = co_await send_error(stream, req, http::status::bad_request,
                                            "Bad Request: Mcp-Session-Id header is required");
      co_return Lookup{nullptr, keep};
    }
    auto it = sessions_.find(header(req, "Mcp-Session-Id"));
    if (it == sessions_.end()) {
      const bool keep = co_await send_error(stream, req, http::status::not_found, "Session not found");
      co_return Lookup{nullptr, keep};
    }
    if (has_header(req, "MCP-Protocol-Version") && !is_supported_version(header(req, "MCP-Protocol-Version"))) {
      const std::string refusal = "Bad Request: unsupported protocol version " + header(req, "MCP-Protocol-Version");
      const bool keep = co_await send_error(stream, req, http::status::bad_request, refusal);
      co_return Lookup{nullptr, keep};
    }
    it->second->last_seen = Clock::now();
    co_return Lookup{it->second, false};
  }

  static bool is_request(const Json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }

  asio::awaitable<bool> streamable_post(beast::tcp_stream& stream, Request& req) {
    std::string accept = header(req, "Accept");
    if (!http_rules::accepts(accept, "application/json") || !http_rules::accepts(accept, "text/event-stream")) {
      co_return co_await send_error(stream, req, http::status::not_acceptable,
                                    "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    if (!http_rules::is_json(header(req, "Content-Type"))) {
      co_return co_await send_error(stream, req, http::status::unsupported_media_type,
                                    "Unsupported Media Type: Content-Type must be application/json");
    }
    Json message;
    std::string parse_failure;
    try {
      message = Server::parse_message(req.body());
    } catch (const std::exception& e) {
      parse_failure = e.what();
    }
    if (!parse_failure.empty()) {
      co_return co_await send(stream, req, http::status::bad_request, wire(Server::parse_error(parse_failure)),
                              "application/json");
    }
    bool is_initialize = message.is_object() && message.contains("method") && message["method"] == "initialize";
    std::shared_ptr<HttpSession> session;
    bool created = false;
    if (is_initialize && !has_header(req, "Mcp-Session-Id")) {
      if (!make_room_for_session()) {
        co_return co_await send_error(stream, req, http::status::service_unavailable, "Too many sessions");
      }
      session = std::make_shared<HttpSession>();
      session->id = http_rules::random_id();
      created = true;
    } else {
      Lookup found = co_await find_session(stream, req);
      if (!found.session) co_return found.keep;
      session = found.session;
    }

    bool any_request = is_request(message) || (message.is_array() && std::any_of(message.begin(), message.end(), is_request));
    bool wants_stream = false;
    auto calls_tool = [](const Json& m) { return is_request(m) && m["method"] == "tools/call"; };
    if (calls_tool(message) || (message.is_array() && std::any_of(message.begin(), message.end(), calls_tool))) {
      wants_stream = true;
    }
    Headers headers;
    if (!created) headers.emplace_back("Mcp-Session-Id", session->id);

    if (!any_request || !wants_stream) {
      ++session->open_requests;
      std::optional<Json> reply = co_await server_.handle(session->protocol, std::move(message));
      --session->open_requests;
      session->last_seen = Clock::now();
      if (created) {
        bool ok = reply && reply->is_object() && reply->contains("result");
        if (!ok) co_return co_await send(stream, req, http::status::bad_request, reply ? wire(*reply) : "", "application/json");
        sessions_[session->id] = session;
        headers.emplace_back("Mcp-Session-Id", session->id);
        log_.debug("session " + session->id + " started");
      }
      if (!reply) co_return co_await send(stream, req, http::status::accepted, "", "", std::move(headers));
      // A message that is no valid request (-32600 for the whole message) cannot be accepted:
      // 400 with the error. Answers to requests, errors included, and batches are 200.
      const bool refused = reply->is_object() && reply->contains("error") && (*reply)["error"]["code"] == -32600;
      co_return co_await send(stream, req, refused ? http::status::bad_request : http::status::ok, wire(*reply),
                              "application/json", std::move(headers));
    }

    // A tool call: the answer comes as an event stream, kept open with comments while the tool
    // runs. A 2025-11-25 client may resume it after losing the connection, so its request then
    // keeps running; an older client's request is cancelled, as nobody could read the answer.
    if (!co_await start_event_stream(stream, req, std::move(headers))) co_return false;
    bool resumable = session->protocol->effective_version() >= "2025-11-25";
    auto events = std::make_shared<EventStream>(io_.get_executor(), session->next_stream++, resumable);
    if (resumable) {
      events->prime(opts_.sse_retry);
      keep_resumable(*session, events);
    }
    std::optional<Json> request_id;
    if (message.is_object()) request_id = message["id"];
    ++session->open_requests;
    asio::co_spawn(
        io_,
        [](Server& server, std::shared_ptr<HttpSession> session, std::shared_ptr<EventStream> events,
           Json message) -> asio::awaitable<void> {
          // The request's notifications go ahead of its answer on its own stream.
          Server::Notify notify = [events](const Json& sent) { events->send("message", wire(sent)); };
          std::optional<Json> reply = co_await server.handle(session->protocol, std::move(message), std::move(notify));
          --session->open_requests;
          session->last_seen = Clock::now();
          if (reply) events->send("message", wire(*reply));
          events->close();
        }(server_, session, events, std::move(message)),
        asio::detached);
    co_return co_await deliver(stream, req, *session, events, request_id);
  }

  // Pumps a POST's stream and settles what its end means for the session.
  asio::awaitable<bool> deliver(beast::tcp_stream& stream, const Request& req, HttpSession& session,
                                std::shared_ptr<EventStream> events, const std::optional<Json>& request_id) {
    bool keep = co_await pump(stream, req, events);
    if (!events->closing && !events->resumable && request_id) session.protocol->cancel_request(*request_id);
    co_return keep;
  }

  // A stream stays resumable after its last event was written, since a write to a connection
  // that has died can look successful; the session keeps its newest streams within bounds.
  static void keep_resumable(HttpSession& session, const std::shared_ptr<EventStream>& events) {
    session.resumable[events->number] = events;
    auto bytes = [&] {
      std::size_t total = 0;
      for (const auto& [number, kept] : session.resumable) total += kept->history_bytes;
      return total;
    };
    while (session.resumable.size() > kMaxResumable ||
           (session.resumable.size() > 1 && bytes() > kMaxResumableBytes)) {
      session.resumable.erase(session.resumable.begin());
    }
  }

  asio::awaitable<bool> streamable_get(beast::tcp_stream& stream, const Request& req) {
    if (!http_rules::accepts(header(req, "Accept"), "text/event-stream")) {
      co_return co_await send_error(stream, req, http::status::not_acceptable,
                                    "Not Acceptable: Client must accept text/event-stream");
    }
    Lookup found = co_await find_session(stream, req);
    if (!found.session) co_return found.keep;
    auto session = found.session;
    if (has_header(req, "Last-Event-ID")) {
      std::string last = header(req, "Last-Event-ID");
      auto position = parse_event_id(last);
      if (!position) {
        co_return co_await send_error(stream, req, http::status::bad_request, "Bad Request: invalid Last-Event-ID " + last);
      }
      if (position->first != 0) {
        auto it = session->resumable.find(position->first);
        if (it == session->resumable.end()) {
          co_return co_await send_error(stream, req, http::status::bad_request,
                                        "Bad Request: no stream to resume after event " + last);
        }
        // A connection that still writes the stream may be dead without knowing it yet: the
        // client's new one takes over.
        auto events = it->second;
        if (!co_await start_event_stream(stream, req, session_header(session->id))) co_return false;
        events->resume_after(position->second);
        co_return co_await deliver(stream, req, *session, events, std::nullopt);
      }
      // The GET stream keeps nothing to replay: it is simply opened again.
    }
    if (session->stream) {
      co_return co_await send_error(stream, req, http::status::conflict,
                                    "Conflict: Only one SSE stream is allowed per session");
    }
    if (!co_await start_event_stream(stream, req, session_header(session->id))) co_return false;
    auto events = std::make_shared<EventStream>(io_.get_executor());
    session->stream = events;
    if (session->protocol->effective_version() >= "2025-11-25") events->prime(opts_.sse_retry);
    bool keep = co_await pump(stream, req, events);
    if (session->stream == events) session->stream = nullptr;
    session->last_seen = Clock::now();
    co_return keep;
  }

  asio::awaitable<bool> streamable_delete(beast::tcp_stream& stream, const Request& req) {
    Lookup found = co_await find_session(stream, req);
    if (!found.session) co_return found.keep;
    end_session(found.session);
    co_return co_await send(stream, req, http::status::ok, "", "");
  }

  void end_session(const std::shared_ptr<HttpSession>& session) {
    sessions_.erase(session->id);
    session->protocol->cancel_all();
    if (session->stream) session->stream->close();
    for (auto& [number, events] : session->resumable) events->close();
    session->resumable.clear();
    log_.debug("session " + session->id + " ended");
  }

  // HTTP+SSE: the stream that carries every answer of its session.
  asio::awaitable<bool> sse_stream(beast::tcp_stream& stream, const Request& req) {
    if (!make_room_for_session()) {
      co_return co_await send_error(stream, req, http::status::service_unavailable, "Too many sessions");
    }
    auto session = std::make_shared<HttpSession>();
    session->id = http_rules::random_id();
    if (!co_await start_event_stream(stream, req, {})) co_return false;
    auto events = std::make_shared<EventStream>(io_.get_executor());
    session->stream = events;
    sessions_[session->id] = session;
    events->push(sse_event("endpoint", "", opts_.message_path + "?session_id=" + session->id));
    co_await pump(stream, req, events);
    sessions_.erase(session->id);
    session->protocol->cancel_all();
    co_return false;
  }

  asio::awaitable<bool> sse_message(beast::tcp_stream& stream, Request& req) {
    std::string_view target(req.target().data(), req.target().size());
    http_rules::QueryValue id = http_rules::query_value(target, "session_id");
    if (!id.found || id.value.empty()) {
      co_return co_await send(stream, req, http::status::bad_request, "session_id is required", "text/plain");
    }
    auto it = sessions_.find(id.value);
    if (it == sessions_.end()) co_return co_await send(stream, req, http::status::not_found, "Could not find session", "text/plain");
    Json message;
    bool parsed = true;
    try {
      message = Server::parse_message(req.body());
    } catch (const std::exception&) {
      parsed = false;
    }
    if (!parsed) co_return co_await send(stream, req, http::status::bad_request, "Could not parse message", "text/plain");
    auto session = it->second;
    asio::co_spawn(
        io_,
        [](Server& server, std::shared_ptr<HttpSession> session, Json message) -> asio::awaitable<void> {
          Server::Notify notify = [session](const Json& sent) {
            if (session->stream) session->stream->push(sse_event("message", "", wire(sent)));
          };
          std::optional<Json> reply = co_await server.handle(session->protocol, std::move(message), std::move(notify));
          if (reply && session->stream) session->stream->push(sse_event("message", "", wire(*reply)));
        }(server_, session, std::move(message)),
        asio::detached);
    co_return co_await send(stream, req, http::status::accepted, "Accepted", "text/plain");
  }

  asio::awaitable<void> connection(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    while (!conn->shed) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(opts_.max_body_bytes);
      boost::system::error_code ec;
      // The whole request, headers and body, within one deadline.
      conn->wait_for_request();
      stream.expires_after(opts_.io_timeout);
      co_await http::async_read(stream, buffer, parser, use_ec(ec));
      if (conn->shed) break;
      conn->serve_request();
      if (ec) {
        if (ec == http::error::body_limit) {
          Request req;
          req.version(11);
          req.keep_alive(false);
          co_await send(stream, req, http::status::payload_too_large, "Payload Too Large", "text/plain");
          // Lingering close: read what the client still sends for a moment, so the closing
          // socket does not reset the connection before the client has read the 413.
          // One deadline for all of it: a client trickling the rest keeps nothing open.
          boost::system::error_code ignored;
          stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          conn->wait_for_request();
          std::size_t drained = 0;
          char sink[65536];
          stream.expires_after(std::min<std::chrono::milliseconds>(opts_.io_timeout, kLinger));
          while (drained < 2 * opts_.max_body_bytes) {
            std::size_t n = co_await stream.async_read_some(asio::buffer(sink), use_ec(ignored));
            if (ignored) break;
            drained += n;
          }
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          Request req;
          req.version(11);
          req.keep_alive(false);
          co_await send(stream, req, http::status::bad_request, "Bad Request", "text/plain");
        }
        break;
      }
      Request req = parser.release();
      bool keep = false;
      try {
        keep = co_await route(stream, req);
      } catch (const std::exception& e) {
        log_.error(std::string("request failed: ") + e.what());
        keep = false;
      }
      if (!keep) break;
    }
    if (!conn->shed) {
      connections_.erase(conn->place);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Server& server_;
  asio::io_context& io_;
  HttpOptions opts_;
  Kind kind_;
  vlog::Logger& log_;
  tcp::acceptor acceptor_{io_};
  std::map<std::string, std::shared_ptr<HttpSession>> sessions_;
  // Open connections, oldest first.
  std::list<std::shared_ptr<Connection>> connections_;
};

ServeResult serve(Server& server, asio::io_context& io, const HttpOptions& options, Signals signals, Kind kind) {
  std::signal(SIGPIPE, SIG_IGN);
  auto transport = std::make_shared<Transport>(server, io, options, kind);
  std::string failure = transport->listen();
  if (!failure.empty()) return {failure};
  std::optional<asio::signal_set> stop_signals;
  if (signals == Signals::handle) {
    stop_signals.emplace(io, SIGINT, SIGTERM);
    stop_signals->async_wait([&io](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
  }
  if (options.on_listening) options.on_listening(transport->acceptor().local_endpoint().port());
  asio::co_spawn(io, transport->accept_loop(), asio::detached);
  asio::co_spawn(io, transport->sweep(), asio::detached);
  io.run();
  io.restart();
  // Whoever runs `io` again finds the listener closed and its loops ending.
  boost::system::error_code ignored;
  transport->acceptor().close(ignored);
  return {};
}

}  // namespace

ServeResult serve_streamable_http(Server& server, asio::io_context& io, const HttpOptions& options, Signals signals) {
  return serve(server, io, options, signals, Kind::streamable);
}

ServeResult serve_sse(Server& server, asio::io_context& io, const HttpOptions& options, Signals signals) {
  return serve(server, io, options, signals, Kind::sse);
}

}  // namespace mcp
