// Closed-loop load generator for MCP servers on streamable HTTP (see README.md in this folder).
//
//   mcp_load load  --port P [--method ping|cypher] [--clients 32] [--warmup 2] [--duration 5]
//                  [--label NAME] [--pid SERVER_PID] [--db-pid NEO4J_PID] [--host 127.0.0.1]
//                  [--path /mcp/]
//   mcp_load check --port P     one session, one `RETURN 1` tool call; prints the tool's text
//   mcp_load init  --port P     one session initialised and left open; prints its id
//
// Each client is its own session on its own keep-alive connection: initialize,
// notifications/initialized, then one request at a time until the time is up, then DELETE.
// A request's latency runs from the start of its write until its JSON-RPC response has been
// parsed: the JSON body, or for an event stream the event carrying the request's id (the rest
// of the stream is read before the next request, outside the latency). `load` prints one JSON
// line with the requests completed inside the measurement window, their rate and percentiles,
// the errors, and the CPU time used in the window by this process and, with --pid and
// --db-pid, by the server and the database.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kExpectedText = R"([{"1": 1}])";
constexpr auto kIoTimeout = std::chrono::seconds(30);

inline auto redirect(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string port;
  std::string path = "/mcp/";
  std::string method = "ping";
  std::string label = "server";
  int clients = 32;
  double warmup = 2.0;
  double duration = 5.0;
  int pid = 0;
  int db_pid = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "mcp_load: " << why << "\n"
            << "usage: mcp_load load|check|init --port P [--method ping|cypher] [--clients N] [--warmup S]\n"
               "       [--duration S] [--label NAME] [--pid SERVER_PID] [--db-pid NEO4J_PID] [--host H]\n"
               "       [--path /mcp/]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) usage("no mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "load" && o.mode != "check" && o.mode != "init") usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; i += 2) {
    std::string key = argv[i];
    if (i + 1 >= argc) usage(key + " needs a value");
    std::string value = argv[i + 1];
    try {
      if (key == "--host") o.host = value;
      else if (key == "--port") o.port = value;
      else if (key == "--path") o.path = value;
      else if (key == "--method") o.method = value;
      else if (key == "--label") o.label = value;
      else if (key == "--clients") o.clients = std::stoi(value);
      else if (key == "--warmup") o.warmup = std::stod(value);
      else if (key == "--duration") o.duration = std::stod(value);
      else if (key == "--pid") o.pid = std::stoi(value);
      else if (key == "--db-pid") o.db_pid = std::stoi(value);
      else usage("unknown option " + key);
    } catch (const std::logic_error&) {
      usage("bad value for " + key + ": " + value);
    }
  }
  if (o.port.empty()) usage("--port is required");
  if (o.method != "ping" && o.method != "cypher") usage("--method is ping or cypher");
  if (o.clients < 1 || o.duration <= 0 || o.warmup < 0) usage("--clients, --duration and --warmup must be positive");
  return o;
}

// User plus system CPU seconds of a process from /proc/PID/stat; -1 when it cannot be read.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && (fields >> field); ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Reply {
  bool ok = false;
  std::string error;  // why not ok
  int status = 0;
  std::string session_id;
  std::optional<Json> message;  // the JSON-RPC response, for a request
  Clock::time_point answered;   // when `message` was complete
};

// Finds, in a growing event-stream body, the `message` event whose JSON carries `id`.
// Lines may end in CRLF or LF; comments, priming events without data and events for other
// ids are skipped.
class EventScanner {
 public:
  explicit EventScanner(std::int64_t id) : id_(id) {}

  // Scans what arrived since the last call; true once the response has been found.
  bool scan(const std::string& body) {
    while (!found_) {
      auto eol = body.find('\n', scanned_);
      if (eol == std::string::npos) return false;
      std::string_view line(body.data() + scanned_, eol - scanned_);
      scanned_ = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        dispatch();
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data_.empty()) data_ += '\n';
        data_ += line;
      } else if (line.starts_with("event:")) {
        line.remove_prefix(6);
        if (line.starts_with(' ')) line.remove_prefix(1);
        event_ = line;
      }
    }
    return true;
  }

  bool found() const { return found_; }
  Json take() { return std::move(message_); }

 private:
  void dispatch() {
    if (!data_.empty() && (event_.empty() || event_ == "message")) {
      Json m = Json::parse(data_, nullptr, false);
      if (m.is_object() && m.contains("id") && m["id"] == id_) {
        message_ = std::move(m);
        found_ = true;
      }
    }
    data_.clear();
    event_.clear();
  }

  std::int64_t id_;
  std::size_t scanned_ = 0;
  std::string data_, event_;
  Json message_;
  bool found_ = false;
};

class Client {
 public:
  Client(asio::io_context& io, const Options& o) : opts_(o), resolver_(io), stream_(io) {}

  const std::string& session_id() const { return session_id_; }
  int reconnects() const { return reconnects_ - 1; }

  asio::awaitable<bool> connect(std::string& error) {
    boost::system::error_code ec;
    stream_.socket().close(ec);
    buffer_.clear();
    auto endpoints = co_await resolver_.async_resolve(opts_.host, opts_.port, redirect(ec));
    if (!ec) {
      stream_.expires_after(kIoTimeout);
      co_await stream_.async_connect(endpoints, redirect(ec));
    }
    if (ec) {
      error = "connect: " + ec.message();
      co_return false;
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    connected_ = true;
    ++reconnects_;
    co_return true;
  }

  // Sends one POST (a request when `id` is set, else a notification) and reads the whole
  // answer, noting when the response itself was complete.
  asio::awaitable<Reply> post(const std::string& body, std::optional<std::int64_t> id) {
    co_return co_await exchange(request_text("POST", body), id);
  }

  asio::awaitable<Reply> end_session() { co_return co_await exchange(request_text("DELETE", ""), std::nullopt); }

  // initialize, then notifications/initialized.
  asio::awaitable<Reply> open_session() {
    Json init = {{"jsonrpc", "2.0"},
                 {"id", 0},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", kProtocolVersion},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "mcp_load"}, {"version", "1"}}}}}};
    Reply r = co_await post(init.dump(), 0);
    if (!r.ok) co_return r;
    if (r.session_id.empty()) co_return failed(std::move(r), "initialize: no Mcp-Session-Id header");
    if (!r.message->contains("result")) co_return failed(std::move(r), "initialize: " + r.message->dump());
    session_id_ = r.session_id;
    Reply n = co_await post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt);
    if (n.ok && n.status != 202 && n.status != 200) n = failed(std::move(n), "initialized: HTTP " + std::to_string(n.status));
    co_return n;
  }

 private:
  static Reply failed(Reply r, std::string why) {
    r.ok = false;
    r.error = std::move(why);
    return r;
  }

  // The request written by hand: Beast's serializer costs this process more CPU per request
  // than the rest of the exchange, and the load generator should leave the cores to the server.
  std::string request_text(std::string_view method, const std::string& body) const {
    std::string text;
    text.reserve(320 + body.size());
    text.append(method).append(" ").append(opts_.path).append(" HTTP/1.1\r\nHost: ");
    text.append(opts_.host).append(":").append(opts_.port).append("\r\n");
    if (method == "POST") {
      text.append("Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n");
    }
    if (!session_id_.empty()) {
      text.append("Mcp-Session-Id: ").append(session_id_).append("\r\nMCP-Protocol-Version: ");
      text.append(kProtocolVersion).append("\r\n");
    }
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return text;
  }

  asio::awaitable<Reply> exchange(std::string request, std::optional<std::int64_t> id) {
    Reply r;
    if (!connected_ && !co_await connect(r.error)) co_return r;
    boost::system::error_code ec;
    stream_.expires_after(kIoTimeout);
    co_await asio::async_write(stream_, asio::buffer(request), redirect(ec));
    if (ec) co_return broken(std::move(r), "write", ec);

    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read_header(stream_, buffer_, parser, redirect(ec));
    if (ec) co_return broken(std::move(r), "read header", ec);
    const auto& res = parser.get();
    r.status = res.result_int();
    if (auto it = res.find("Mcp-Session-Id"); it != res.end()) r.session_id = std::string(it->value());
    const bool events = res[http::field::content_type].starts_with("text/event-stream");

    if (events && id) {
      EventScanner scanner(*id);
      while (!parser.is_done()) {
        co_await http::async_read_some(stream_, buffer_, parser, redirect(ec));
        if (ec) co_return broken(std::move(r), "read event stream", ec);
        if (!scanner.found() && scanner.scan(parser.get().body())) {
          r.answered = Clock::now();
          r.message = scanner.take();
        }
      }
      if (!r.message) co_return done(failed(std::move(r), "event stream ended without the response"), parser);
    } else {
      co_await http::async_read(stream_, buffer_, parser, redirect(ec));
      if (ec) co_return broken(std::move(r), "read body", ec);
      if (id) {
        r.answered = Clock::now();
        Json m = Json::parse(parser.get().body(), nullptr, false);
        if (!m.is_object() || !m.contains("id") || m["id"] != *id) {
          co_return done(failed(std::move(r), "HTTP " + std::to_string(r.status) + ": " + parser.get().body()), parser);
        }
        r.message = std::move(m);
      }
    }
    r.ok = r.status >= 200 && r.status < 300;
    if (!r.ok) r.error = "HTTP " + std::to_string(r.status);
    co_return done(std::move(r), parser);
  }

  Reply done(Reply r, const http::response_parser<http::string_body>& parser) {
    if (!parser.get().keep_alive()) connected_ = false;
    return r;
  }

  Reply broken(Reply r, const char* what, const boost::system::error_code& ec) {
    connected_ = false;
    r.ok = false;
    r.error = std::string(what) + ": " + ec.message();
    return r;
  }

  const Options& opts_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string session_id_;
  bool connected_ = false;
  int reconnects_ = 0;
};

std::string request_body(const std::string& method, std::int64_t id) {
  if (method == "ping") return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"read_neo4j_cypher","arguments":{"query":"RETURN 1"}}})";
}

// What is wrong with the response to `method`, or empty.
std::string check_response(const std::string& method, const Json& m) {
  if (!m.contains("result") || !m["result"].is_object()) return "no result: " + m.dump();
  if (method == "ping") return {};
  const Json& result = m["result"];
  try {
    if (result.value("isError", false)) return "tool error: " + result.dump();
    const Json& content = result.value("content", Json::array());
    if (!content.empty() && content[0].value("text", "") == kExpectedText) return {};
  } catch (const Json::exception&) {
    // a member of the wrong type: reported below
  }
  return "unexpected tool result: " + result.dump();
}

// The tool's text for one `RETURN 1` call, "ERROR ..." when something failed.
asio::awaitable<void> run_check(asio::io_context& io, const Options& o, std::string& out) {
  Client c(io, o);
  Reply r = co_await c.open_session();
  if (r.ok) r = co_await c.post(request_body("cypher", 1), 1);
  if (!r.ok) {
    out = "ERROR " + r.error;
    co_return;
  }
  const Json& m = *r.message;
  const bool has_text = m.contains("result") && m["result"].is_object() && m["result"].contains("content") &&
                        m["result"]["content"].is_array() && !m["result"]["content"].empty() &&
                        m["result"]["content"][0].is_object();
  out = has_text ? m["result"]["content"][0].value("text", "") : "ERROR no content: " + m.dump();
  co_await c.end_session();
}

asio::awaitable<void> run_init(asio::io_context& io, const Options& o, std::string& out) {
  Client c(io, o);
  Reply r = co_await c.open_session();
  out = r.ok ? c.session_id() : "ERROR " + r.error;
}

struct Load {
  const Options& opts;
  asio::steady_timer gate;  // released when every client has its session
  int waiting = 0;
  Clock::time_point measure_from, until;
  double cpu_from = 0, server_cpu_from = 0, db_cpu_from = 0, cpu_to = 0, server_cpu_to = -1, db_cpu_to = -1;
  std::vector<double> latencies_us;
  std::int64_t in_window = 0, errors = 0, setup_failures = 0, reconnects = 0;
  std::string first_error;
  bool released = false, window_opened = false, window_closed = false;

  Load(asio::io_context& io, const Options& o) : opts(o), gate(io, Clock::time_point::max()) {}

  void note_error(const std::string& e) {
    ++errors;
    if (first_error.empty()) first_error = e;
  }

  void arrive() {
    if (--waiting > 0) return;
    auto now = Clock::now();
    measure_from = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.warmup));
    until = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.duration));
    released = true;
    gate.cancel();
  }

  void open_window() {
    if (window_opened) return;
    window_opened = true;
    cpu_from = own_cpu_seconds();
    if (opts.pid) server_cpu_from = process_cpu_seconds(opts.pid);
    if (opts.db_pid) db_cpu_from = process_cpu_seconds(opts.db_pid);
  }

  void close_window() {
    if (window_closed || !window_opened) return;
    window_closed = true;
    cpu_to = own_cpu_seconds();
    if (opts.pid) server_cpu_to = process_cpu_seconds(opts.pid);
    if (opts.db_pid) db_cpu_to = process_cpu_seconds(opts.db_pid);
  }

  asio::awaitable<void> client(asio::io_context& io) {
    Client c(io, opts);
    Reply r = co_await c.open_session();
    if (!r.ok) {
      ++setup_failures;
      note_error(r.error);
    }
    arrive();
    if (!released) {
      boost::system::error_code ec;
      co_await gate.async_wait(redirect(ec));
    }
    if (!r.ok) co_return;
    std::int64_t id = 1;
    for (;;) {
      auto start = Clock::now();
      if (start >= until) {
        close_window();
        break;
      }
      if (start >= measure_from) open_window();
      Reply reply = co_await c.post(request_body(opts.method, id), id);
      ++id;
      std::string problem = reply.ok ? check_response(opts.method, *reply.message) : reply.error;
      auto end = reply.ok ? reply.answered : Clock::now();
      if (end < measure_from || end >= until) continue;
      if (!problem.empty()) {
        note_error(problem);
        continue;
      }
      ++in_window;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reconnects += c.reconnects();
    co_await c.end_session();
  }
};

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  asio::io_context io(1);
  if (o.mode != "load") {
    std::string out;
    asio::co_spawn(io, o.mode == "check" ? run_check(io, o, out) : run_init(io, o, out), asio::detached);
    io.run();
    std::cout << out << "\n";
    return out.starts_with("ERROR") ? 1 : 0;
  }

  Load load(io, o);
  load.waiting = o.clients;
  for (int i = 0; i < o.clients; ++i) asio::co_spawn(io, load.client(io), asio::detached);
  io.run();

  double cpu = load.window_closed ? load.cpu_to - load.cpu_from : -1;
  double server_cpu = o.pid && load.window_closed ? load.server_cpu_to - load.server_cpu_from : -1;
  double db_cpu = o.db_pid && load.window_closed ? load.db_cpu_to - load.db_cpu_from : -1;
  std::sort(load.latencies_us.begin(), load.latencies_us.end());
  const auto& l = load.latencies_us;
  auto ms = [](double us) { return us / 1000.0; };
  Json line = {{"server", o.label},
               {"method", o.method},
               {"clients", o.clients},
               {"duration_s", o.duration},
               {"requests", load.in_window},
               {"rps", static_cast<double>(load.in_window) / o.duration},
               {"p50_ms", ms(percentile(l, 0.50))},
               {"p90_ms", ms(percentile(l, 0.90))},
               {"p99_ms", ms(percentile(l, 0.99))},
               {"max_ms", l.empty() ? 0.0 : ms(l.back())},
               {"errors", load.errors},
               {"setup_failures", load.setup_failures},
               {"reconnects", load.reconnects},
               {"load_cpu_s", cpu},
               {"server_cpu_s", server_cpu},
               {"db_cpu_s", db_cpu}};
  if (!load.first_error.empty()) line["first_error"] = load.first_error.substr(0, 300);
  std::cout << line.dump() << std::endl;
  return load.setup_failures == o.clients ? 1 : 0;
}
