// The protocol core: JSON-RPC framing, the lifecycle and the tool registry.
#include "lib/mcp/server.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/session.h"

namespace mcp {
namespace {

namespace asio = boost::asio;

// JSON-RPC 2.0 error codes; every error answer in this file uses one of these four.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The only levels logging/setLevel accepts; any other string, or a non-string level, is refused
// with invalid params.
const std::set<std::string, std::less<>> kLogLevels = {"debug",    "info",  "notice", "warning",
                                                       "error",    "critical", "alert", "emergency"};

// Gives the name used both as the schema's "type" and in argument error messages; the return after
// the switch is reached only for a value outside the six enumerators.
std::string_view type_name(Type type) {
  switch (type) {
    case Type::string: return "string";
    case Type::integer: return "integer";
    case Type::number: return "number";
    case Type::boolean: return "boolean";
    case Type::object: return "object";
    case Type::array: return "array";
  }
  return "string";
}

// `value` as a value of `type`, or nullopt when it does not fit. An integer argument is a
// signed 64-bit value (larger ones do not fit, so no handler reads one wrapped around); an
// integral float fits an integer and comes back as an integer; booleans are never numbers.
std::optional<Json> coerce(const Json& value, Type type) {
  switch (type) {
    case Type::string:
      if (value.is_string()) return value;
      return std::nullopt;
    case Type::integer:
      // Checked before is_number_integer because the JSON library also counts unsigned numbers as
      // integers, so without this check 2^63, which arrives unsigned, would be passed on and read
      // wrapped around.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound is 2^53, past which a double cannot hold every integer, and it also keeps the
        // cast in range: 3.0 becomes 3, while 1.5, NaN and 1e300 are refused.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 9007199254740992.0) {
          return Json(static_cast<std::int64_t>(d));
        }
      }
      return std::nullopt;
    case Type::number:
      if (value.is_number()) return value;
      return std::nullopt;
    case Type::boolean:
      if (value.is_boolean()) return value;
      return std::nullopt;
    case Type::object:
      if (value.is_object()) return value;
      return std::nullopt;
    case Type::array:
      if (value.is_array()) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

// Strings and integers, signed or unsigned, pass; null, floats, booleans, arrays and objects do
// not.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// The id is null whenever the request's own id could not be read or was of a wrong type.
Json error_answer(const Json& id, int code, std::string message) {
  Json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  return answer;
}

Json result_answer(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The dump escapes non-ASCII and replaces invalid UTF-8 instead of throwing; a 100-character dump
// is cut to 77 characters plus "...", so no text is longer than 80.
std::string short_text(const Json& value) {
  std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

}  // namespace

bool is_supported_version(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
         std::end(kProtocolVersions);
}

// An unknown request is answered with the latest supported version, not refused: asking for a
// version outside kProtocolVersions yields kLatestProtocolVersion.
std::string negotiate_version(std::string_view requested) {
  return std::string(is_supported_version(requested) ? requested : kLatestProtocolVersion);
}

// Until initialize sets version_, the session counts as speaking kDefaultProtocolVersion, and
// batch handling and argument errors follow that version.
std::string Session::effective_version() const {
  return version_ ? *version_ : std::string(kDefaultProtocolVersion);
}

// The entry is erased before it is marked, so a later lookup by the same key fails and call_tool's
// cleanup finds nothing to remove; a cooperative call only gets the flag, while an abort call also
// gets a terminal signal on its slot. An unknown or finished id gives false.
bool Session::cancel(const std::string& key) {
  auto it = running_.find(key);
  if (it == running_.end()) return false;
  auto running = it->second;
  running_.erase(it);
  running->cancelled = true;
  if (running->mode == Cancellation::abort) running->signal.emit(asio::cancellation_type::terminal);
  return true;
}

void Session::cancel_all() {
  // Moved out first, so the loop walks its own copy while the session's map is already empty.
  auto running = std::move(running_);
  running_.clear();
  for (auto& [key, r] : running) {
    r->cancelled = true;
    // Nobody is left to read an answer: even a cooperative call is aborted.
    r->mode = Cancellation::abort;
    r->signal.emit(asio::cancellation_type::terminal);
  }
}

// Shared by call_tool and every Call copy handed to the handler: the token is set only for a valid
// client progressToken, answered turns true once the reply is built, and last_progress remembers
// the last value sent.
struct Call::State {
  std::optional<Json> token;
  Server::Notify notify;
  std::shared_ptr<Session::Running> running;
  bool answered = false;
  std::optional<double> last_progress;
};

// Progress needs both a client token and a sink to send notifications through.
bool Call::wants_progress() const { return state_ && state_->token && state_->notify; }

bool Call::cancelled() const { return state_ && state_->running && state_->running->cancelled; }

void Call::progress(double progress, std::optional<double> total, const std::string& message) const {
  // Dropped without error once answered or cancelled, and for NaN or infinite progress.
  if (!wants_progress() || state_->answered || cancelled() || !std::isfinite(progress)) return;
  // Progress must strictly increase: after 0.5 is sent, a repeated 0.5 or a 0.4 is dropped and 0.6
  // goes out.
  if (state_->last_progress && progress <= *state_->last_progress) return;
  state_->last_progress = progress;
  Json params = {{"progressToken", *state_->token}, {"progress", progress}};
  // A non-finite total is left out, but the notification is still sent.
  if (total && std::isfinite(*total)) params["total"] = *total;
  if (!message.empty()) params["message"] = message;
  state_->notify(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
}

struct Server::Impl {
  ServerInfo info;
  std::vector<Tool> tools;
  vlog::Logger* log = nullptr;

  // Found by linear search; a tool not offered is as invisible to calls as it is to the list.
  const Tool* offered_tool(std::string_view name) const {
    for (const Tool& t : tools) {
      if (t.name == name && t.offered == Offered::yes) return &t;
    }
    return nullptr;
  }

  // A parameter without a description or default gets no such key, and "required" is left out
  // entirely when no parameter is required.
  Json schema_of(const Tool& tool) const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Param& p : tool.params) {
      Json prop = {{"type", type_name(p.type)}};
      if (!p.description.empty()) prop["description"] = p.description;
      if (p.default_value) prop["default"] = *p.default_value;
      properties[p.name] = std::move(prop);
      if (p.required == Required::yes) required.push_back(p.name);
    }
    Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
  }

  // The lines are joined with newlines and no trailing one, so {"a","b"} becomes "a\nb"; empty
  // lines are kept.
  Json describe(const Tool& tool) const {
    std::string description;
    for (std::size_t i = 0; i < tool.description_lines.size(); ++i) {
      if (i) description += '\n';
      description += tool.description_lines[i];
    }
    Json entry = {{"name", tool.name}, {"description", description}, {"inputSchema", schema_of(tool)}};
    if (tool.annotations) {
      const Annotations& a = *tool.annotations;
      entry["annotations"] = {{"title", a.title},
                              {"readOnlyHint", a.read_only},
                              {"destructiveHint", a.destructive},
                              {"idempotentHint", a.idempotent},
                              {"openWorldHint", a.open_world}};
    }
    return entry;
  }

  Json tool_list() const {
    Json list = Json::array();
    for (const Tool& t : tools) {
      if (t.offered == Offered::yes) list.push_back(describe(t));
    }
    return list;
  }

  // The handler's arguments, or the reasons the given ones are refused.
  std::variant<Json, std::string> bind_arguments(const Tool& tool, const Json& given) const {
    Json bound = Json::object();
    std::string problems;
    // Every problem is collected rather than stopping at the first, joined by "; ", so one reply
    // lists all faults.
    auto problem = [&](const std::string& text) {
      if (!problems.empty()) problems += "; ";
      problems += text;
    };
    // Only declared parameters are read: keys in given that match no parameter are dropped without
    // complaint.
    for (const Param& p : tool.params) {
      auto it = given.find(p.name);
      // A missing optional parameter without a default stays absent from bound, so the handler
      // sees no key for it.
      if (it == given.end()) {
        if (p.required == Required::yes) {
          problem(p.name + ": required argument missing");
        } else if (p.default_value) {
          bound[p.name] = *p.default_value;
        }
        continue;
      }
      // The coerced value is stored, so an integral float such as 2.0 for an integer parameter
      // reaches the handler as 2.
      std::optional<Json> value = coerce(*it, p.type);
      if (!value) {
        problem(p.name + ": expected " + std::string(type_name(p.type)) + ", got " + short_text(*it));
        continue;
      }
      bound[p.name] = std::move(*value);
    }
    if (!problems.empty()) return problems;
    return bound;
  }
};

// The logger is looked up once by the name in info and kept as a pointer for later debug messages.
Server::Server(ServerInfo info) : impl_(std::make_unique<Impl>()) {
  impl_->info = std::move(info);
  impl_->log = &vlog::get(impl_->info.logger);
}

Server::~Server() = default;

const ServerInfo& Server::info() const { return impl_->info; }

// Registration enforces what request handling relies on: a unique non-empty name, some description
// text, a handler, unique non-empty parameter names, no default on a required parameter, and
// defaults that fit their type. A refused tool throws std::invalid_argument and is not added.
void Server::add_tool(Tool tool) {
  if (tool.name.empty()) throw std::invalid_argument("tool name is empty");
  for (const Tool& t : impl_->tools) {
    if (t.name == tool.name) throw std::invalid_argument("duplicate tool name: " + tool.name);
  }
  bool has_text = std::any_of(tool.description_lines.begin(), tool.description_lines.end(),
                              [](const std::string& l) { return !l.empty(); });
  if (!has_text) throw std::invalid_argument("tool " + tool.name + " has no description");
  if (!tool.handler) throw std::invalid_argument("tool " + tool.name + " has no handler");
  std::set<std::string> names;
  for (const Param& p : tool.params) {
    if (p.name.empty() || !names.insert(p.name).second) {
      throw std::invalid_argument("tool " + tool.name + ": empty or duplicate parameter name '" + p.name + "'");
    }
    if (p.required == Required::yes && p.default_value) {
      throw std::invalid_argument("tool " + tool.name + ": required parameter " + p.name + " has a default");
    }
    if (p.default_value && !coerce(*p.default_value, p.type)) {
      throw std::invalid_argument("tool " + tool.name + ": default of " + p.name + " is not of type " +
                                  std::string(type_name(p.type)));
    }
  }
  impl_->tools.push_back(std::move(tool));
}

Json Server::tool_list() const { return impl_->tool_list(); }

Json Server::parse_message(std::string_view text) {
  // Depth is checked on the raw text before parsing, so an over-nested message is refused without
  // the parser walking into it.
  if (json::nests_deeper_than(text, kMaxNesting)) {
    throw std::invalid_argument("nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Parse failures become std::invalid_argument, the same type as the depth failure, so a caller
    // catches one type and replies with parse_error.
    throw std::invalid_argument(e.what());
  }
}

Json Server::parse_error(const std::string& detail) {
  // The id is null because none could be read from text that did not parse.
  return error_answer(nullptr, kParseError, "Parse error: " + detail);
}

namespace {

// A message that passed the envelope rules: a request (with an id) or a notification.
struct Request {
  bool has_id = false;
  Json id;  // null for a notification
  std::string method;
  Json params = Json::object();
};

// The JSON-RPC envelope of one message that is not a batch: the request it carries, or the
// answer to send instead (nullopt inside: nothing to send, as for a client's response).
std::variant<Request, std::optional<Json>> check_envelope(Json& message) {
  if (!message.is_object()) return error_answer(nullptr, kInvalidRequest, "Invalid Request: not an object");
  Request request;
  auto id_it = message.find("id");
  request.has_id = id_it != message.end();
  // An id of the wrong type is kept out of request.id, so error answers sent before the id check
  // carry null.
  if (request.has_id && valid_id(*id_it)) request.id = *id_it;
  const Json& id = request.id;
  auto method_it = message.find("method");
  auto version_it = message.find("jsonrpc");
  // The version is checked before the method, so even a client response with a bad jsonrpc field
  // gets an error.
  if (version_it == message.end() || *version_it != "2.0") {
    return error_answer(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method_it == message.end()) {
    // A response from the client (we send no requests): nothing to answer.
    if (request.has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_answer(id, kInvalidRequest, "Invalid Request: no method");
  }
  if (!method_it->is_string()) return error_answer(id, kInvalidRequest, "Invalid Request: method is not a string");
  // The bad id cannot be echoed, so this answer carries null.
  if (request.has_id && !valid_id(*id_it)) {
    return error_answer(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  request.method = method_it->get<std::string>();
  if (auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) {
      // A notification with non-object params is dropped without a reply, since notifications are
      // never answered.
      if (!request.has_id) return std::nullopt;
      return error_answer(id, kInvalidParams, "Invalid params: params must be an object");
    }
    // Moved out of the message, which is why check_envelope takes it by non-const reference.
    request.params = std::move(*p);
  }
  return request;
}

}  // namespace

// The requests the server answers, one row each; any other method is not found.
struct Server::Methods {
  using Run = asio::awaitable<std::optional<Json>> (*)(Server::Impl&, std::shared_ptr<Session>, Request,
                                                       Notify);
  struct Row {
    std::string_view method;
    Run run;
  };

  static asio::awaitable<std::optional<Json>> initialize(Impl& impl, std::shared_ptr<Session> session,
                                                         Request request, Notify) {
    const Json& id = request.id;
    // A set version_ marks the session as initialized, so a second initialize is refused; the
    // other rows do not check it and run under the default version until then.
    if (session->version_) co_return error_answer(id, kInvalidRequest, "Invalid Request: already initialized");
    auto v = request.params.find("protocolVersion");
    if (v == request.params.end() || !v->is_string()) {
      co_return error_answer(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
    }
    // The negotiated version, not the requested one, is both stored and echoed back.
    session->version_ = negotiate_version(v->get<std::string>());
    Json result = {{"protocolVersion", *session->version_},
                   {"capabilities", {{"logging", Json::object()}, {"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", impl.info.name}, {"version", impl.info.version}}}};
    if (!impl.info.instructions.empty()) result["instructions"] = impl.info.instructions;
    co_return result_answer(id, std::move(result));
  }

  static asio::awaitable<std::optional<Json>> ping(Impl&, std::shared_ptr<Session>, Request request, Notify) {
    co_return result_answer(request.id, Json::object());
  }

  static asio::awaitable<std::optional<Json>> set_level(Impl&, std::shared_ptr<Session> session,
                                                        Request request, Notify) {
    auto level = request.params.find("level");
    if (level == request.params.end() || !level->is_string() || !kLogLevels.count(level->get<std::string>())) {
      co_return error_answer(request.id, kInvalidParams, "Invalid params: unknown logging level");
    }
    session->log_level_ = level->get<std::string>();
    co_return result_answer(request.id, Json::object());
  }

  static asio::awaitable<std::optional<Json>> list_tools(Impl& impl, std::shared_ptr<Session>, Request request,
                                                         Notify) {
    co_return result_answer(request.id, Json{{"tools", impl.tool_list()}});
  }

  static asio::awaitable<std::optional<Json>> call_tool(Impl& impl, std::shared_ptr<Session> session,
                                                        Request request, Notify notify) {
    const Json& id = request.id;
    const Json& params = request.params;
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) {
      co_return error_answer(id, kInvalidParams, "Invalid params: name must be a string");
    }
    const std::string name = name_it->get<std::string>();
    const Tool* tool = impl.offered_tool(name);
    // A tool that is registered but not offered gets the same answer as one that does not exist.
    if (!tool) co_return error_answer(id, kInvalidParams, "Unknown tool: " + name);
    Json given = Json::object();
    // A null arguments value is treated like an absent one.
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) co_return error_answer(id, kInvalidParams, "Invalid params: arguments must be an object");
      given = *a;
    }
    auto bound = impl.bind_arguments(*tool, given);
    if (auto* problems = std::get_if<std::string>(&bound)) {
      std::string text = "Invalid arguments for tool " + name + ": " + *problems;
      // Date-form version strings compare in calendar order, so "2025-06-18" < "2025-11-25" takes
      // the protocol error below, while 2025-11-25 and later get a tool result with isError set.
      if (session->effective_version() >= "2025-11-25") {
        co_return result_answer(id, Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}});
      }
      co_return error_answer(id, kInvalidParams, text);
    }

    // The key is the id's JSON text, so the string "1" and the integer 1 stay distinct as "\"1\""
    // and "1"; notified dumps requestId the same way, so a cancellation finds the call.
    const std::string key = id.dump();
    // A second call reusing the id of one still running is refused rather than overwriting its
    // entry.
    if (session->running_.count(key)) {
      co_return error_answer(id, kInvalidRequest, "Invalid Request: id " + key + " is already in use");
    }
    auto running = std::make_shared<Session::Running>();
    running->mode = tool->cancellation;
    // Registered before the handler starts, so a cancellation that arrives during the run finds
    // it.
    session->running_[key] = running;
    auto call = std::make_shared<Call::State>();
    call->running = running;
    call->notify = std::move(notify);
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      // The token is taken only if it is a string or an integer; otherwise the call sends no
      // progress.
      if (auto token = meta->find("progressToken"); token != meta->end() && valid_id(*token)) call->token = *token;
    }
    // Copied: the handler runs on while the registry is only read, never changed.
    ToolHandler handler = tool->handler;
    ToolResult result;
    try {
      auto executor = co_await asio::this_coro::executor;
      asio::awaitable<ToolResult> work = handler(std::move(std::get<Json>(bound)), Call(call));
      // co_spawn binds the work's cancellation slot to running->signal, which is how
      // Session::cancel reaches an abort-mode handler.
      result = co_await asio::co_spawn(executor, std::move(work),
                                       asio::bind_cancellation_slot(running->signal.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      // Any exception, including one raised by an abort, becomes an error result; for an aborted
      // call that result is then discarded below.
      result = ToolResult::error("Error executing tool " + name + ": " + e.what());
    } catch (...) {
      result = ToolResult::error("Error executing tool " + name + ": unknown failure");
    }
    // Erased only if the entry still belongs to this call: a cancel may already have removed it,
    // and a later call may have registered under the same key.
    if (auto it = session->running_.find(key); it != session->running_.end() && it->second == running) {
      session->running_.erase(it);
    }
    // From here on, progress from work the handler left behind is dropped.
    call->answered = true;
    // An aborted call has nothing worth sending; a cooperative one answers with what it did.
    if (running->cancelled && running->mode == Cancellation::abort) co_return std::nullopt;
    co_return result_answer(id, Json{{"content", {{{"type", "text"}, {"text", result.text}}}}, {"isError", result.is_error}});
  }

  // Searched linearly by handle; any method not in this table gets method not found.
  static constexpr Row kRows[] = {
      {"initialize", initialize},       {"ping", ping},
      {"logging/setLevel", set_level},  {"tools/list", list_tools},
      {"tools/call", call_tool},
  };

  // Notifications are never answered; the client's cancellation of a request is acted on.
  static void notified(Impl& impl, Session& session, const Request& request) {
    // Every other notification is accepted and ignored.
    if (request.method != "notifications/cancelled") return;
    auto r = request.params.find("requestId");
    if (r != request.params.end() && valid_id(*r)) {
      // Cancelling an unknown or finished request does nothing and logs nothing.
      if (session.cancel(r->dump())) impl.log->debug("request " + r->dump() + " cancelled by the client");
    }
  }
};

asio::awaitable<std::optional<Json>> Server::handle(std::shared_ptr<Session> session, Json message, Notify notify) {
  if (message.is_array()) {
    if (message.empty()) co_return error_answer(nullptr, kInvalidRequest, "Invalid Request: empty batch");
    // Batches are accepted only when the effective version is exactly "2025-03-26"; before
    // initialize the default version decides.
    if (session->effective_version() != "2025-03-26") {
      co_return error_answer(nullptr, kInvalidRequest,
                             "Invalid Request: batches are not supported in protocol version " +
                                 session->effective_version());
    }
    Json answers = Json::array();
    for (Json& item : message) {
      // initialize inside a batch is refused, echoing its id when that id is valid.
      if (item.is_object() && item.contains("method") && item["method"] == "initialize") {
        answers.push_back(error_answer(item.contains("id") && valid_id(item["id"]) ? item["id"] : Json(nullptr),
                                       kInvalidRequest, "Invalid Request: initialize cannot be batched"));
        continue;
      }
      if (item.is_array()) {
        answers.push_back(error_answer(nullptr, kInvalidRequest, "Invalid Request: nested batch"));
        continue;
      }
      // Items are awaited one at a time, so calls in a batch run in order, not concurrently; the
      // recursion only ever sees non-array items.
      std::optional<Json> answer = co_await handle(session, std::move(item), notify);
      if (answer) answers.push_back(std::move(*answer));
    }
    // A batch made only of notifications and responses gets no reply at all rather than an empty
    // array.
    if (answers.empty()) co_return std::nullopt;
    co_return answers;
  }

  auto checked = check_envelope(message);
  if (auto* answer = std::get_if<std::optional<Json>>(&checked)) co_return std::move(*answer);
  Request& request = std::get<Request>(checked);
  // A message without an id is a notification: it is acted on but never answered, whatever its
  // method.
  if (!request.has_id) {
    Methods::notified(*impl_, *session, request);
    co_return std::nullopt;
  }
  for (const Methods::Row& row : Methods::kRows) {
    if (row.method == request.method) {
      // The first row whose name matches runs and its answer is returned as is; the session and
      // request are moved into it.
      co_return co_await row.run(*impl_, std::move(session), std::move(request), std::move(notify));
    }
  }
  // The method is echoed back in the message so the client can see which name was refused.
  co_return error_answer(request.id, kMethodNotFound, "Method not found: " + request.method);
}

}  // namespace mcp
