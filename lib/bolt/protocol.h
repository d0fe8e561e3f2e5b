// The Bolt protocol steps without I/O.
//
// A Protocol is the client's side of one Bolt connection after the handshake: requests are
// encoded, chunked and appended to an outgoing buffer that the caller writes to the socket;
// the bytes the caller reads are fed back, and next() yields the responses paired with the
// request each answers, in request order. Nothing here touches a socket or a clock, so every
// step can be driven by scripted bytes.
//
// Response rules (the server's, mirrored here so that violations are caught):
//   - SUCCESS, FAILURE and IGNORED each end the oldest pending request; RECORDs belong to a
//     pending PULL and do not end it.
//   - After a FAILURE the server ignores every queued message until RESET: the state is
//     `failed`, and anything other than IGNORED (or the RESET's own answer) is a violation.
//     A SUCCESS to RESET makes the state `ready` again (no transaction, no open result).
//   - A FAILURE to HELLO, LOGON or RESET makes the connection `defunct`; so does any protocol
//     violation or a broken stream. A defunct or closed Protocol accepts no more requests.
// Errors in FAILURE become bolt::Error of kind client or database by their code (read from
// `code`, or `neo4j_code` from 5.7); a refused HELLO/LOGON becomes kind connection, naming the
// address, with the server's code kept.
//
// Not thread-safe: one connection, one owner.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "lib/bolt/chunk.h"
#include "lib/bolt/error.h"
#include "lib/bolt/handshake.h"
#include "lib/bolt/packstream.h"
#include "lib/bolt/value.h"

namespace bolt {

// The client's name in HELLO, with the program's version.
inline constexpr std::string_view kProduct = "velmaris/" VELMARIS_VERSION;

// Message tags.
namespace msg {
inline constexpr std::uint8_t hello = 0x01;
inline constexpr std::uint8_t goodbye = 0x02;
inline constexpr std::uint8_t reset = 0x0F;
inline constexpr std::uint8_t run = 0x10;
inline constexpr std::uint8_t begin = 0x11;
inline constexpr std::uint8_t commit = 0x12;
inline constexpr std::uint8_t rollback = 0x13;
inline constexpr std::uint8_t discard = 0x2F;
inline constexpr std::uint8_t pull = 0x3F;
inline constexpr std::uint8_t route = 0x66;
inline constexpr std::uint8_t logon = 0x6A;
inline constexpr std::uint8_t success = 0x70;
inline constexpr std::uint8_t record = 0x71;
inline constexpr std::uint8_t ignored = 0x7E;
inline constexpr std::uint8_t failure = 0x7F;
}  // namespace msg

// Basic authentication.
struct Auth {
  std::string principal;
  std::string credentials;
};

struct HelloOptions {
  std::string user_agent = std::string(kProduct);
  std::string platform;        // bolt_agent.platform; empty means this machine's (platform_text())
  std::optional<Map> routing;  // only for neo4j:// schemes: {address: "host:port", ...query}
};

// "Linux 6.1.0-18-amd64; x86_64", from uname.
std::string platform_text();

enum class AccessMode { write, read };

// Keys of BEGIN, and of RUN in auto-commit; unset ones are left out of the message.
struct TransactionOptions {
  std::vector<std::string> bookmarks;
  std::optional<double> timeout_seconds;  // 0 = no timeout; positive sub-millisecond rounds up to 1 ms;
                                          // negative counts as 0
  Map metadata;
  AccessMode mode = AccessMode::write;    // read sends mode "r"
  std::string database;
  std::string impersonated_user;
};

Map transaction_extra(const TransactionOptions& options);

enum class Request : std::uint8_t { hello, logon, run, pull, discard, begin, commit, rollback, reset, route };
std::string_view request_name(Request r);

enum class ResponseKind : std::uint8_t { success, record, ignored, failure };

struct Event {
  Request request;
  ResponseKind kind;
  Map metadata;  // SUCCESS and FAILURE
  List record;   // RECORD
  Error error;   // FAILURE
};

enum class ConnectionState { ready, failed, defunct, closed };
std::string_view state_name(ConnectionState s);

// A summary of a finished result, from the SUCCESS that ended its PULL or DISCARD.
struct Summary {
  // Update counters as reported, in the server's order, with hyphens turned into
  // underscores ("nodes-created" -> "nodes_created"); values as sent (integers; booleans for
  // contains_updates and contains_system_updates). Absent counters are absent here.
  std::vector<std::pair<std::string, Value>> counters;
  std::string bookmark;
  std::string database;
  std::string query_type;  // "r", "w", "rw", "s"
  std::optional<std::int64_t> t_last;
  bool has_more = false;
  // The executed plan with its counts (operatorType, rows, dbHits, children, ...), for a
  // query run with PROFILE; absent otherwise.
  std::optional<Value> profile;
};
Summary summarize(const Map& success);

// The column names of a RUN's SUCCESS (its "fields"); non-text entries are skipped.
std::vector<std::string> run_fields(const Map& success);

class Protocol {
 public:
  // `address` ("host:port") names the server in error texts.
  Protocol(Version version, std::string address);

  Version version() const { return version_; }
  packstream::Dialect dialect() const { return dialect_; }
  const std::string& address() const { return address_; }

  // Requests. Each appends one message to output() and expects its answer in order; on
  // failure (defunct or closed connection, a value that cannot be encoded) nothing is queued.
  //
  // hello(): from 5.1 HELLO and LOGON are pipelined (two answers); before, the credentials
  // travel in HELLO. bolt_agent is sent from 5.3.
  Status hello(const HelloOptions& options, const Auth& auth);
  Status run(std::string_view query, const Map& parameters, const Map& extra);
  // n = -1 pulls everything; qid = -1 means the last query.
  Status pull(std::int64_t n, std::int64_t qid = -1);
  Status discard(std::int64_t n, std::int64_t qid = -1);
  Status begin(const Map& extra);
  Status commit();
  Status rollback();
  Status reset();
  // ROUTE: routing context, bookmarks and {db, imp_user} (empty ones left out).
  Status route(const Map& routing, const std::vector<std::string>& bookmarks,
               const std::string& database, const std::string& impersonated_user = {});
  // GOODBYE has no answer; the state becomes closed.
  void goodbye();

  // Bytes waiting to be written; the caller erases what it wrote (or uses take_output()).
  Bytes& output() { return out_; }
  Bytes take_output();

  // Received bytes. A broken stream makes the connection defunct.
  Status receive(std::span<const std::uint8_t> bytes);
  // Bounds the bytes that receive() takes from now on (0: no bound). Bytes beyond the bound
  // are refused and make the connection defunct, with over_budget() set: an answer too large
  // to hold is given up while it arrives, before it is held whole.
  void limit_receiving(std::size_t bytes);
  bool over_budget() const { return over_budget_; }
  // The next response; nullopt when more bytes are needed. An error means a protocol
  // violation (the connection is then defunct and the error says what the server did).
  Result<std::optional<Event>> next();

  ConnectionState state() const { return state_; }
  // Why the connection is defunct (valid in state defunct).
  const Error& defunct_reason() const { return defunct_reason_; }
  // Requests whose final answer has not arrived.
  std::size_t pending() const { return pending_.size(); }
  bool in_transaction() const { return in_transaction_; }
  // Results whose RUN succeeded and that have not been pulled or discarded to the end.
  int open_results() const { return open_results_; }
  // Ready, nothing pending, no transaction and no open result: fit to go back to a pool.
  bool clean() const {
    return state_ == ConnectionState::ready && pending_.empty() && !in_transaction_ && open_results_ == 0;
  }

  // From the HELLO SUCCESS.
  const std::string& server_agent() const { return server_agent_; }
  const std::string& connection_id() const { return connection_id_; }
  // The `connection.recv_timeout_seconds` hint: a read that waits longer means a dead connection.
  std::optional<std::int64_t> receive_timeout_seconds() const { return recv_timeout_; }

 private:
  Status usable() const;
  Status send(Request request, std::uint8_t tag, std::initializer_list<const Value*> fields);
  Error violation(std::string what);
  Error server_error(Request request, const Map& metadata) const;

  Version version_;
  packstream::Dialect dialect_;
  std::string address_;
  Bytes out_;
  ChunkReader reader_;
  std::deque<Request> pending_;
  ConnectionState state_ = ConnectionState::ready;
  Error defunct_reason_;
  bool in_transaction_ = false;
  int open_results_ = 0;
  std::string server_agent_;
  std::string connection_id_;
  std::optional<std::int64_t> recv_timeout_;
  std::size_t budget_ = 0;       // the bound of limit_receiving, 0 for none
  std::size_t budget_left_ = 0;  // bytes receive() may still take under it
  bool over_budget_ = false;
};

}  // namespace bolt
