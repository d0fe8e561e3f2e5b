/*
 * Implements the client side of one Bolt connection as pure state. Request methods encode a
 * PackStream structure, chunk it onto the outgoing buffer and append the request kind to a queue
 * of pending requests. receive() chunks incoming bytes, and next() decodes one message at a time
 * and pairs it with the oldest pending request. That pairing drives the
 * ready/failed/defunct/closed state plus the open-result and transaction counters that clean()
 * reads. Free helpers build the extra map for BEGIN and auto-commit RUN, and split SUCCESS
 * metadata into a Summary or column names. Every error that ends the connection is kept in
 * defunct_reason_ and returned again by later calls.
 */
#include "lib/bolt/protocol.h"

#include <sys/utsname.h>

#include <cmath>

namespace bolt {

// Joins the kernel name, release and machine from uname as "sysname release; machine". If uname
// fails, the text is "unknown".
std::string platform_text() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + "; " + u.machine;
}

// Each key is added only when its option is set. An all-default TransactionOptions therefore
// yields an empty map, and write mode is sent as no mode key at all.
Map transaction_extra(const TransactionOptions& o) {
  Map extra;
  if (!o.bookmarks.empty()) {
    List b;
    for (const auto& s : o.bookmarks) b.emplace_back(s);
    extra.set("bookmarks", std::move(b));
  }
  // A set timeout is always sent, even zero: the optional's presence decides, not its value.
  if (o.timeout_seconds) {
    // Seconds become milliseconds. Zero, negative and NaN inputs all fall to 0 because the
    // comparison is false for them; for example, 2.5 s gives 2500.0.
    const double ms = *o.timeout_seconds > 0 ? *o.timeout_seconds * 1000.0 : 0.0;
    // Values at or above roughly the int64 limit are clamped to INT64_MAX rather than passed to
    // llround, whose result would not fit.
    std::int64_t whole = ms >= 9.2e18 ? INT64_MAX : std::llround(ms);
    // A positive timeout under half a millisecond would round to 0, which means no timeout, so it
    // becomes 1 ms. For example, 0.0004 s gives 0.4 ms, which rounds to 0 and then becomes 1.
    if (ms > 0 && whole == 0) whole = 1;
    extra.set("tx_timeout", whole);
  }
  if (!o.metadata.empty()) extra.set("tx_metadata", o.metadata);
  if (o.mode == AccessMode::read) extra.set("mode", "r");
  if (!o.database.empty()) extra.set("db", o.database);
  if (!o.impersonated_user.empty()) extra.set("imp_user", o.impersonated_user);
  return extra;
}

std::string_view request_name(Request r) {
  switch (r) {
    case Request::hello: return "HELLO";
    case Request::logon: return "LOGON";
    case Request::run: return "RUN";
    case Request::pull: return "PULL";
    case Request::discard: return "DISCARD";
    case Request::begin: return "BEGIN";
    case Request::commit: return "COMMIT";
    case Request::rollback: return "ROLLBACK";
    case Request::reset: return "RESET";
    case Request::route: return "ROUTE";
  }
  // An enum value outside the listed enumerators falls through the switch to "?".
  return "?";
}

std::string_view state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::ready: return "ready";
    case ConnectionState::failed: return "failed";
    case ConnectionState::defunct: return "defunct";
    case ConnectionState::closed: return "closed";
  }
  return "?";
}

namespace {

// Returns the string under key, or an empty string when the key is missing or holds a non-string.
// Callers therefore cannot tell an absent key from an empty value.
std::string text_of(const Map& m, std::string_view key) {
  if (const Value* v = m.find(key))
    if (const auto* s = v->get_if<std::string>()) return *s;
  return {};
}

}  // namespace

// Reads only the keys it knows. A missing or wrongly typed key leaves that Summary field at its
// default: empty text, no t_last, has_more false, no profile.
Summary summarize(const Map& success) {
  Summary s;
  if (const Value* stats = success.find("stats")) {
    if (const auto* m = stats->get_if<Map>()) {
      // Counters keep the server's order. Only hyphens are rewritten, so "nodes-created" becomes
      // "nodes_created", and the value is copied as sent.
      for (const auto& [name, value] : *m) {
        std::string plain = name;
        for (char& c : plain)
          if (c == '-') c = '_';
        s.counters.emplace_back(std::move(plain), value);
      }
    }
  }
  s.bookmark = text_of(success, "bookmark");
  s.database = text_of(success, "db");
  s.query_type = text_of(success, "type");
  // t_last is taken only when it decoded as an integer.
  if (const Value* t = success.find("t_last"))
    if (const auto* i = t->get_if<std::int64_t>()) s.t_last = *i;
  if (const Value* h = success.find("has_more"))
    if (const auto* b = h->get_if<bool>()) s.has_more = *b;
  if (const Value* p = success.find("profile")) s.profile = *p;
  return s;
}

// Entries of "fields" that are not strings are skipped, so the result can be shorter than the
// column list the server sent.
std::vector<std::string> run_fields(const Map& success) {
  std::vector<std::string> out;
  if (const Value* f = success.find("fields"))
    if (const auto* l = f->get_if<List>())
      for (const auto& v : *l)
        if (const auto* s = v.get_if<std::string>()) out.push_back(*s);
  return out;
}

// Major version 5 and above encode with the bolt5 PackStream dialect, older versions with bolt4;
// every send() uses this choice.
Protocol::Protocol(Version version, std::string address)
    : version_(version),
      dialect_(version.major >= 5 ? packstream::Dialect::bolt5 : packstream::Dialect::bolt4),
      address_(std::move(address)) {}

// Returns an empty Status in both ready and failed. A failed connection may still send, because
// the server answers IGNORED until RESET.
Status Protocol::usable() const {
  if (state_ == ConnectionState::defunct)
    return Error::connection("the connection to " + address_ + " is broken: " + defunct_reason_.text(), address_);
  if (state_ == ConnectionState::closed)
    return Error::connection("the connection to " + address_ + " is closed", address_);
  return {};
}

// The whole message is encoded into a local body first, so a field that fails to encode leaves
// out_ untouched and queues no request. Only after success is the body chunked onto out_ and the
// request kind appended to pending_, which next() pops in the same order.
Status Protocol::send(Request request, std::uint8_t tag, std::initializer_list<const Value*> fields) {
  if (Status s = usable(); !s) return s;
  Bytes body;
  packstream::write_structure_header(body, tag, fields.size());
  for (const Value* f : fields)
    if (Status s = packstream::encode(body, *f, dialect_); !s) return s;
  write_chunked(out_, body);
  pending_.push_back(request);
  return {};
}

// The extra map starts with user_agent and the optional routing map. From 5.3 it also gains
// bolt_agent, whose platform falls back to platform_text() when options.platform is empty.
Status Protocol::hello(const HelloOptions& options, const Auth& auth) {
  Map extra;
  extra.set("user_agent", options.user_agent);
  if (options.routing) extra.set("routing", *options.routing);
  if (version_ >= Version{5, 3}) {
    extra.set("bolt_agent", Map{{"product", Value(kProduct)},
                                {"platform", Value(options.platform.empty() ? platform_text()
                                                                            : options.platform)},
                                {"language", Value("C++/20")}});
  }
  Map credentials{{"scheme", Value("basic")},
                  {"principal", Value(auth.principal)},
                  {"credentials", Value(auth.credentials)}};
  // From 5.1 the credentials go in a separate LOGON sent right after HELLO, giving two pending
  // requests. Before that, they are merged into HELLO's extra map and only HELLO is sent.
  const bool logon = version_ >= Version{5, 1};
  if (!logon)
    for (const auto& [k, v] : credentials) extra.set(k, v);
  const Value hello_extra(std::move(extra));
  if (Status s = send(Request::hello, msg::hello, {&hello_extra}); !s) return s;
  if (logon) {
    const Value logon_map(std::move(credentials));
    // LOGON is reached only if HELLO was queued, because a failed HELLO send returns first.
    if (Status s = send(Request::logon, msg::logon, {&logon_map}); !s) return s;
  }
  return {};
}

// RUN carries three fields in this order: query text, parameters, extra.
Status Protocol::run(std::string_view query, const Map& parameters, const Map& extra) {
  const Value q(query), p(parameters), e(extra);
  return send(Request::run, msg::run, {&q, &p, &e});
}

Status Protocol::pull(std::int64_t n, std::int64_t qid) {
  Map m{{"n", Value(n)}};
  // qid -1 is the default and is left out of the map entirely.
  if (qid != -1) m.set("qid", qid);
  const Value v(std::move(m));
  return send(Request::pull, msg::pull, {&v});
}

// Same map shape as pull(); only the request kind and tag differ.
Status Protocol::discard(std::int64_t n, std::int64_t qid) {
  Map m{{"n", Value(n)}};
  if (qid != -1) m.set("qid", qid);
  const Value v(std::move(m));
  return send(Request::discard, msg::discard, {&v});
}

Status Protocol::begin(const Map& extra) {
  const Value v(extra);
  return send(Request::begin, msg::begin, {&v});
}

// These three carry no fields. The transaction flag, open-result count and ready state change only
// when their SUCCESS arrives in next().
Status Protocol::commit() { return send(Request::commit, msg::commit, {}); }
Status Protocol::rollback() { return send(Request::rollback, msg::rollback, {}); }
Status Protocol::reset() { return send(Request::reset, msg::reset, {}); }

// Bookmarks become a list even when empty, while db and imp_user are added only when non-empty.
Status Protocol::route(const Map& routing, const std::vector<std::string>& bookmarks,
                       const std::string& database, const std::string& impersonated_user) {
  List b;
  for (const auto& s : bookmarks) b.emplace_back(s);
  Map extra;
  if (!database.empty()) extra.set("db", database);
  if (!impersonated_user.empty()) extra.set("imp_user", impersonated_user);
  const Value r(routing), bv(std::move(b)), e(std::move(extra));
  return send(Request::route, msg::route, {&r, &bv, &e});
}

// GOODBYE bypasses send(). It is not pushed onto pending_ because no answer comes, and on a
// defunct or closed connection nothing is written. Afterwards usable() refuses every request.
void Protocol::goodbye() {
  if (state_ == ConnectionState::defunct || state_ == ConnectionState::closed) return;
  Bytes body;
  packstream::write_structure_header(body, msg::goodbye, 0);
  write_chunked(out_, body);
  state_ = ConnectionState::closed;
}

Bytes Protocol::take_output() {
  Bytes out = std::move(out_);
  // A moved-from vector is only guaranteed valid, not empty, so clear() makes the next request
  // start on an empty buffer.
  out_.clear();
  return out;
}

// A defunct connection refuses input and returns the stored reason through usable().
Status Protocol::receive(std::span<const std::uint8_t> bytes) {
  if (state_ == ConnectionState::defunct) return usable();
  // Under a bound, the whole slice is refused if it would exceed what is left, before the reader
  // holds any of it. The bound counts every byte since limit_receiving(), not per answer. With a
  // bound of 600, 10 bytes and then 590 are taken, and any further byte is refused.
  if (budget_ != 0) {
    if (bytes.size() > budget_left_) {
      over_budget_ = true;
      state_ = ConnectionState::defunct;
      defunct_reason_ = Error::connection(
          "the answer from " + address_ + " exceeds the bound of " + std::to_string(budget_) + " bytes", address_);
      return defunct_reason_;
    }
    budget_left_ -= bytes.size();
  }
  // feed() only splits chunks, and a chunk error makes the connection defunct through violation().
  // Messages are decoded later, in next().
  if (Status s = reader_.feed(bytes); !s) return violation(s.error().message);
  return {};
}

// Both fields are reset together, so calling this again restarts the count; 0 turns the check off.
void Protocol::limit_receiving(std::size_t bytes) {
  budget_ = bytes;
  budget_left_ = bytes;
}

// Records the reason and returns it, so callers can return the result directly and later calls
// repeat it.
Error Protocol::violation(std::string what) {
  state_ = ConnectionState::defunct;
  defunct_reason_ = Error::connection("protocol violation by " + address_ + ": " + what, address_);
  return defunct_reason_;
}

// Code and message each fall back to a second key when the first is absent or not text: neo4j_code
// for the code, description for the message.
Error Protocol::server_error(Request request, const Map& metadata) const {
  std::string code = text_of(metadata, "code");
  if (code.empty()) code = text_of(metadata, "neo4j_code");
  std::string message = text_of(metadata, "message");
  if (message.empty()) message = text_of(metadata, "description");
  // A refusal during HELLO or LOGON becomes a connection error naming the address and keeping the
  // server code. Every other request goes to Error::from_server, which classifies by code.
  if (request == Request::hello || request == Request::logon) {
    Error e = Error::connection(
        "Neo4j at " + address_ + " refused the connection during " +
            std::string(request_name(request)) + ": " + (message.empty() ? "no reason given" : message),
        address_);
    e.code = std::move(code);
    return e;
  }
  return Error::from_server(std::move(code), std::move(message), address_);
}

// Each call decodes at most one message and pairs it with pending_.front(). Callers loop until it
// returns an empty optional, which means the reader holds no complete message yet.
Result<std::optional<Event>> Protocol::next() {
  if (state_ == ConnectionState::defunct) return defunct_reason_;
  Bytes body;
  if (!reader_.next(body)) return std::optional<Event>{};
  auto decoded = packstream::decode_message(body);
  if (!decoded) return violation(decoded.error().message);
  packstream::Message& m = decoded.value();
  // Any answer arriving with nothing pending breaks the pairing and ends the connection.
  if (pending_.empty()) return violation("a message with tag " + std::to_string(m.tag) + " answers no request");
  const Request head = pending_.front();

  // kind is overwritten by the switch below, and an unknown tag ends the connection.
  Event e{head, ResponseKind::success, {}, {}, {}};
  switch (m.tag) {
    case msg::success: e.kind = ResponseKind::success; break;
    case msg::record: e.kind = ResponseKind::record; break;
    case msg::ignored: e.kind = ResponseKind::ignored; break;
    case msg::failure: e.kind = ResponseKind::failure; break;
    default:
      return violation("unknown response tag " + std::to_string(m.tag) + " to " +
                       std::string(request_name(head)));
  }
  // RECORDs do not pop pending_; the PULL stays pending until its SUCCESS or FAILURE.
  if (e.kind == ResponseKind::record) {
    if (m.fields.size() != 1 || m.fields[0].kind() != Kind::list)
      return violation("RECORD without a list of values");
    if (head != Request::pull) return violation("RECORD in answer to " + std::string(request_name(head)));
    if (state_ == ConnectionState::failed) return violation("RECORD after FAILURE, before RESET");
    e.record = std::move(*m.fields[0].get_if<List>());
    return std::optional<Event>(std::move(e));
  }
  // IGNORED ends the request but changes no state. A failed connection stays failed, and an
  // interrupted ready one stays ready.
  if (e.kind == ResponseKind::ignored) {
    pending_.pop_front();
    return std::optional<Event>(std::move(e));
  }
  // SUCCESS and FAILURE carry one map.
  if (m.fields.size() != 1 || m.fields[0].kind() != Kind::map)
    return violation(std::string(e.kind == ResponseKind::success ? "SUCCESS" : "FAILURE") +
                     " without a metadata map");
  e.metadata = std::move(*m.fields[0].get_if<Map>());
  // In the failed state, the only SUCCESS or FAILURE accepted is the one answering RESET.
  if (state_ == ConnectionState::failed && head != Request::reset)
    return violation("an answer other than IGNORED to " + std::string(request_name(head)) +
                     " after FAILURE, before RESET");
  // The request is popped only after every check has passed.
  pending_.pop_front();

  // A FAILURE to HELLO, LOGON or RESET ends the connection. Any other FAILURE moves ready to
  // failed, after which only IGNORED and RESET's answer are accepted.
  if (e.kind == ResponseKind::failure) {
    e.error = server_error(head, e.metadata);
    if (head == Request::hello || head == Request::logon || head == Request::reset) {
      state_ = ConnectionState::defunct;
      defunct_reason_ = e.error;
    } else if (state_ == ConnectionState::ready) {
      state_ = ConnectionState::failed;
    }
    return std::optional<Event>(std::move(e));
  }

  switch (head) {
    case Request::hello: {
      server_agent_ = text_of(e.metadata, "server");
      connection_id_ = text_of(e.metadata, "connection_id");
      // The receive-timeout hint is taken only when it is a positive integer, so 0 leaves
      // receive_timeout_seconds() unset.
      if (const Value* hints = e.metadata.find("hints"))
        if (const auto* h = hints->get_if<Map>())
          if (const Value* t = h->find("connection.recv_timeout_seconds"))
            if (const auto* secs = t->get_if<std::int64_t>(); secs && *secs > 0) recv_timeout_ = *secs;
      break;
    }
    // Each successful RUN opens a result. A PULL or DISCARD whose SUCCESS lacks has_more true
    // closes one, never going below zero.
    case Request::run: ++open_results_; break;
    case Request::pull:
    case Request::discard:
      if (!summarize(e.metadata).has_more && open_results_ > 0) --open_results_;
      break;
    case Request::begin: in_transaction_ = true; break;
    // Ending the transaction also drops the whole open-result count.
    case Request::commit:
    case Request::rollback:
      in_transaction_ = false;
      open_results_ = 0;
      break;
    // A successful RESET is the only path from failed back to ready.
    case Request::reset:
      state_ = ConnectionState::ready;
      in_transaction_ = false;
      open_results_ = 0;
      break;
    default: break;
  }
  return std::optional<Event>(std::move(e));
}

}  // namespace bolt
