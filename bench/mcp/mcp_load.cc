// Closed-loop load generator for MCP servers on streamable HTTP (see README.md in this folder).
//
//   mcp_load load  --port P [--method ping|cypher|search|mixed] [--clients 32] [--warmup 2] [--duration 5]
//                  [--churn N] [--rss-every S] [--label NAME] [--pid SERVER_PID]
//                  [--db-pid NEO4J_PID] [--host 127.0.0.1] [--path /mcp/]
//   mcp_load check --port P [--method search]
//                               one session, one `RETURN 1` tool call (with --method search, the
//                               search_skills call of the load); prints the tool's text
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
//
// `--method mixed` has each client go round ping, the read tool with `RETURN 1` and with a
// small MATCH on the demo skills, the write tool twice (a MERGE on the client's own node of
// the label VelmarisSoakProbe, keyed by the client's number, setting the same two properties
// each time; a node of that label created and deleted in one transaction), and
// get_neo4j_schema with a sample of 5; the clients start at different places of the round.
// No write removes a node or a property that other transactions can see while the load runs:
// APOC's schema sampling, reading committed data as it goes, fails on a node deleted ("Unable
// to load NODE") or a property removed ("No such property") while it samples. At the end one
// more session deletes the probe nodes and reports how many there were: one per client at most.
// `--churn N` ends a client's session with DELETE and opens a new one every N requests.
// `--rss-every S` (with --pid) samples the server's VmRSS every S seconds from the start of
// the load to its end. The JSON line then also holds requests, errors and latencies by kind,
// the sessions opened and closed, and the samples. Errors count whenever they happen, warm-up
// included; session openings and closings count whenever they happen.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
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
// The demo skills' names that start with "git-", as the read tool writes them.
constexpr std::string_view kGitSkillsText =
    R"([{"name": "git-bisect-regressions"}, {"name": "git-commit-messages"}, {"name": "git-interactive-rebase"}])";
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
  int churn = 0;           // requests per session before it is replaced; 0: never
  double rss_every = 0;    // seconds between VmRSS samples of --pid; 0: none
  int pid = 0;
  int db_pid = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "mcp_load: " << why << "\n"
            << "usage: mcp_load load|check|init --port P [--method ping|cypher|search|mixed] [--clients N]\n"
               "       [--warmup S] [--duration S] [--churn N] [--rss-every S] [--label NAME] [--pid SERVER_PID]\n"
               "       [--db-pid NEO4J_PID] [--host H] [--path /mcp/]\n";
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
      else if (key == "--churn") o.churn = std::stoi(value);
      else if (key == "--rss-every") o.rss_every = std::stod(value);
      else if (key == "--pid") o.pid = std::stoi(value);
      else if (key == "--db-pid") o.db_pid = std::stoi(value);
      else usage("unknown option " + key);
    } catch (const std::logic_error&) {
      usage("bad value for " + key + ": " + value);
    }
  }
  if (o.port.empty()) usage("--port is required");
  if (o.method != "ping" && o.method != "cypher" && o.method != "search" && o.method != "mixed") {
    usage("--method is ping, cypher, search or mixed");
  }
  if (o.clients < 1 || o.duration <= 0 || o.warmup < 0) usage("--clients, --duration and --warmup must be positive");
  if (o.churn < 0 || o.rss_every < 0) usage("--churn and --rss-every must not be negative");
  if (o.rss_every > 0 && o.pid == 0) usage("--rss-every needs --pid");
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

// A "Vm..." figure of a process in kB from /proc/PID/status; -1 when it cannot be read.
long process_status_kb(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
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

  // DELETE; the client has no session afterwards, whatever the answer.
  asio::awaitable<Reply> end_session() {
    Reply r = co_await exchange(request_text("DELETE", ""), std::nullopt);
    session_id_.clear();
    co_return r;
  }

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

// The requests a client sends, and what they are called in the JSON line.
enum class Call { ping, read_one, read_skills, write_probe, write_scratch, schema, search };
constexpr std::array<std::string_view, 7> kCallNames = {"ping",       "read RETURN 1",       "read MATCH skills",
                                                        "write MERGE", "write CREATE DELETE", "get_neo4j_schema",
                                                        "search_skills"};
// The search_skills call of `--method search`: a fulltext query with several hits in the demo skills.
constexpr std::string_view kSearchQuery = "rust ownership borrowing";
constexpr std::string_view kInitialize = "initialize", kDelete = "DELETE session";

std::string_view call_name(Call c) { return kCallNames[static_cast<std::size_t>(c)]; }

// The round each client goes through for a method, in order.
std::vector<Call> plan(const std::string& method) {
  if (method == "ping") return {Call::ping};
  if (method == "cypher") return {Call::read_one};
  if (method == "search") return {Call::search};
  return {Call::ping, Call::read_one, Call::read_skills, Call::write_probe, Call::write_scratch, Call::schema};
}

std::string tool_call(std::int64_t id, std::string_view tool, const Json& arguments) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  return m.dump();
}

// `client` keys the client's own probe node, so the writes of one client never touch
// another's and the graph holds at most one probe per client.
std::string request_body(Call call, std::int64_t id, int client) {
  switch (call) {
    case Call::ping: return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
    case Call::read_one:
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"read_neo4j_cypher","arguments":{"query":"RETURN 1"}}})";
    case Call::read_skills:
      return tool_call(id, "read_neo4j_cypher",
                       {{"query", "MATCH (s:Skill) WHERE s.name STARTS WITH $prefix RETURN s.name AS name ORDER BY name"},
                        {"params", {{"prefix", "git-"}}}});
    case Call::write_probe:
      return tool_call(id, "write_neo4j_cypher",
                       {{"query", "MERGE (p:VelmarisSoakProbe {client: $client}) SET p.request = $request, p.at = timestamp()"},
                        {"params", {{"client", client}, {"request", id}}}});
    case Call::write_scratch:
      return tool_call(id, "write_neo4j_cypher",
                       {{"query", "CREATE (t:VelmarisSoakProbe {client: $client, request: $request}) WITH t DELETE t"},
                        {"params", {{"client", client}, {"request", id}}}});
    case Call::schema: return tool_call(id, "get_neo4j_schema", {{"sample_size", 5}});
    case Call::search: return tool_call(id, "search_skills", {{"query", kSearchQuery}, {"limit", 10}});
  }
  return {};
}

// The text of a tool's successful result; "" with `why` set otherwise.
std::string tool_text(const Json& result, std::string& why) {
  try {
    if (result.value("isError", false)) {
      why = "tool error: " + result.dump();
      return {};
    }
    const Json& content = result.value("content", Json::array());
    if (!content.empty() && content[0].contains("text")) return content[0]["text"].get<std::string>();
  } catch (const Json::exception&) {
    // a member of the wrong type: reported below
  }
  why = "unexpected tool result: " + result.dump();
  return {};
}

// The integer `name` of a JSON object's text, -1 when absent or not an object.
std::int64_t counter(const std::string& text, const char* name) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return -1;
  return j[name].get<std::int64_t>();
}

// What is wrong with the response to `call`, or empty.
std::string check_response(Call call, const Json& m) {
  if (!m.contains("result") || !m["result"].is_object()) return "no result: " + m.dump();
  if (call == Call::ping) return {};
  std::string why;
  std::string text = tool_text(m["result"], why);
  if (!why.empty()) return why;
  auto unexpected = [&] { return "unexpected text: " + text.substr(0, 300); };
  switch (call) {
    case Call::read_one: return text == kExpectedText ? "" : unexpected();
    case Call::read_skills: return text == kGitSkillsText ? "" : unexpected();
    // Two properties set, and the key too when the MERGE created the node.
    case Call::write_probe: return counter(text, "properties_set") >= 2 ? "" : unexpected();
    case Call::write_scratch:
      return counter(text, "nodes_created") == 1 && counter(text, "nodes_deleted") == 1 ? "" : unexpected();
    case Call::schema: {
      Json schema = Json::parse(text, nullptr, false);
      return schema.is_object() && schema.contains("Skill") ? "" : unexpected();
    }
    case Call::search: return text.rfind("Found ", 0) == 0 ? "" : unexpected();
    case Call::ping: break;
  }
  return {};
}

// The tool's text for one tools/call request, "ERROR ..." when something failed.
asio::awaitable<void> call_once(asio::io_context& io, const Options& o, std::string body, std::string& out) {
  Client c(io, o);
  Reply r = co_await c.open_session();
  if (r.ok) r = co_await c.post(body, 1);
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

// Requests and errors of one kind.
struct Tally {
  std::int64_t requests = 0, errors = 0;
  std::vector<double> latencies_us;
  std::string first_error;
};

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds how_long) {
  asio::steady_timer timer(io, how_long);
  boost::system::error_code ec;
  co_await timer.async_wait(redirect(ec));
}

struct Load {
  asio::io_context& io;
  const Options& opts;
  const std::vector<Call> round = plan(opts.method);
  asio::steady_timer gate;  // released when every client has its session
  int waiting = 0;
  Clock::time_point started, measure_from, until;
  double cpu_from = 0, server_cpu_from = 0, db_cpu_from = 0, cpu_to = 0, server_cpu_to = -1, db_cpu_to = -1;
  std::vector<double> latencies_us;
  std::int64_t in_window = 0, errors = 0, setup_failures = 0, reconnects = 0, opened = 0, closed = 0;
  std::string first_error;
  std::map<std::string_view, Tally> kinds;
  std::vector<std::pair<double, long>> rss_kb;  // (seconds since the load started, VmRSS)
  bool released = false, window_opened = false, window_closed = false;

  Load(asio::io_context& context, const Options& o) : io(context), opts(o), gate(io, Clock::time_point::max()) {}

  void note_error(std::string_view kind, const std::string& e) {
    ++errors;
    if (first_error.empty()) first_error = std::string(kind) + ": " + e;
    Tally& t = kinds[kind];
    ++t.errors;
    if (t.first_error.empty()) t.first_error = e;
  }

  void note_success(std::string_view kind, Clock::time_point start, Clock::time_point end) {
    Tally& t = kinds[kind];
    ++t.requests;
    t.latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

  void arrive() {
    if (--waiting > 0) return;
    started = Clock::now();
    measure_from = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.warmup));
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

  // initialize and notifications/initialized, counted whenever they happen.
  asio::awaitable<bool> open(Client& c) {
    auto start = Clock::now();
    Reply r = co_await c.open_session();
    if (!r.ok) {
      note_error(kInitialize, r.error);
      co_return false;
    }
    ++opened;
    note_success(kInitialize, start, Clock::now());
    co_return true;
  }

  asio::awaitable<void> close(Client& c) {
    auto start = Clock::now();
    Reply r = co_await c.end_session();
    if (r.ok && r.status != 200) r.error = "HTTP " + std::to_string(r.status);
    if (!r.ok || r.status != 200) {
      note_error(kDelete, r.error);
      co_return;
    }
    ++closed;
    note_success(kDelete, start, Clock::now());
  }

  // One request; its success counts when it ends inside the window, its failure always.
  asio::awaitable<void> send(Client& c, Call call, std::int64_t id, int index) {
    auto start = Clock::now();
    Reply reply = co_await c.post(request_body(call, id, index), id);
    std::string problem = reply.ok ? check_response(call, *reply.message) : reply.error;
    auto end = reply.ok ? reply.answered : Clock::now();
    if (!problem.empty()) {
      note_error(call_name(call), problem);
      // The server is not there: do not spin on connection failures.
      if (reply.status == 0) co_await pause(io, std::chrono::milliseconds(100));
      co_return;
    }
    if (end < measure_from || end >= until) co_return;
    ++in_window;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    note_success(call_name(call), start, end);
  }

  asio::awaitable<void> client(int index) {
    Client c(io, opts);
    bool live = co_await open(c);
    if (!live) ++setup_failures;
    arrive();
    if (!released) {
      boost::system::error_code ec;
      co_await gate.async_wait(redirect(ec));
    }
    if (!live) co_return;
    // Clients start at different places of the round.
    std::size_t next = static_cast<std::size_t>(index) % round.size();
    std::int64_t id = 1;
    int on_session = 0;
    for (;;) {
      auto start = Clock::now();
      if (start >= until) break;
      if (start >= measure_from) open_window();
      if (live && opts.churn > 0 && on_session >= opts.churn) {
        co_await close(c);
        live = false;
      }
      if (!live) {
        live = co_await open(c);
        on_session = 0;
        if (!live) {
          if (Clock::now() >= until) break;
          co_await pause(io, std::chrono::milliseconds(100));
          continue;
        }
      }
      co_await send(c, round[next], id++, index);
      next = (next + 1) % round.size();
      ++on_session;
    }
    close_window();
    reconnects += c.reconnects();
    if (live) co_await close(c);
  }

  // VmRSS of the server every opts.rss_every seconds from the start of the load to its end.
  asio::awaitable<void> sample_rss() {
    if (!released) {
      boost::system::error_code ec;
      co_await gate.async_wait(redirect(ec));
    }
    if (setup_failures == opts.clients) co_return;  // no load to watch
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.rss_every));
    asio::steady_timer timer(io);
    for (Clock::time_point at = started; at <= until + every / 2; at += every) {
      timer.expires_at(at);
      boost::system::error_code ec;
      co_await timer.async_wait(redirect(ec));
      rss_kb.emplace_back(std::chrono::duration<double>(Clock::now() - started).count(),
                          process_status_kb(opts.pid, "VmRSS"));
    }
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
    const Call checked = o.method == "search" ? Call::search : Call::read_one;
    asio::co_spawn(io, o.mode == "check" ? call_once(io, o, request_body(checked, 1, 0), out) : run_init(io, o, out),
                   asio::detached);
    io.run();
    std::cout << out << "\n";
    return out.starts_with("ERROR") ? 1 : 0;
  }

  Load load(io, o);
  load.waiting = o.clients;
  for (int i = 0; i < o.clients; ++i) asio::co_spawn(io, load.client(i), asio::detached);
  if (o.rss_every > 0) asio::co_spawn(io, load.sample_rss(), asio::detached);
  io.run();
  // The probe nodes the writes left, deleted: one per client at most.
  std::string deleted;
  if (std::ranges::find(load.round, Call::write_probe) != load.round.end()) {
    io.restart();
    asio::co_spawn(io, call_once(io, o, tool_call(1, "write_neo4j_cypher", {{"query", "MATCH (p:VelmarisSoakProbe) DELETE p"}}), deleted),
                   asio::detached);
    io.run();
  }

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
  line["sessions_opened"] = load.opened;
  line["sessions_closed"] = load.closed;
  Json kinds = Json::object();
  for (auto& [name, t] : load.kinds) {
    std::sort(t.latencies_us.begin(), t.latencies_us.end());
    Json k = {{"requests", t.requests},
              {"errors", t.errors},
              {"p50_ms", ms(percentile(t.latencies_us, 0.50))},
              {"p99_ms", ms(percentile(t.latencies_us, 0.99))}};
    if (!t.first_error.empty()) k["first_error"] = t.first_error.substr(0, 300);
    kinds[std::string(name)] = std::move(k);
  }
  line["kinds"] = std::move(kinds);
  if (o.rss_every > 0) {
    line["rss_kb"] = load.rss_kb;
    line["hwm_kb"] = process_status_kb(o.pid, "VmHWM");
  }
  if (!deleted.empty()) {
    // The write tool's counters; a query that deleted nothing reports none.
    Json counters = Json::parse(deleted, nullptr, false);
    if (counters.is_object()) {
      line["probe_nodes_deleted"] = std::max<std::int64_t>(counter(deleted, "nodes_deleted"), 0);
    } else {
      line["probe_delete_error"] = deleted.substr(0, 300);
    }
  }
  std::cout << line.dump() << std::endl;
  return load.setup_failures == o.clients ? 1 : 0;
}
