#include "lib/bolt/driver.h"

#include <openssl/ssl.h>

#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/bolt/connection.h"
#include "lib/bolt/uri.h"

namespace bolt {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::vector<Map> QueryResult::maps() const {
  std::vector<Map> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Map m;
    m.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size() && k < r.size(); ++k) m.set(keys[k], r[k]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Map> QueryResult::plain_maps() const {
  GraphIndex nodes;
  for (const auto& r : records)
    for (const auto& v : r) nodes.add(v);
  std::vector<Map> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Map m;
    m.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size() && k < r.size(); ++k) m.set(keys[k], to_plain(r[k], &nodes));
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<milliseconds> retry_delay(const Error& error, bool commit_sent, int attempt, milliseconds elapsed,
                                        double jitter, milliseconds max_retry_time) {
  const bool lost_connection = error.kind == ErrorKind::connection && error.code.empty() && !commit_sent;
  if (!error.retryable() && !lost_connection) return std::nullopt;
  if (elapsed >= max_retry_time) return std::nullopt;
  jitter = std::clamp(jitter, -1.0, 1.0);
  const double base = 1000.0 * std::ldexp(1.0, std::clamp(attempt, 0, 30));
  const milliseconds delay(static_cast<std::int64_t>(base * (1.0 + 0.2 * jitter)));
  return std::min(delay, max_retry_time - elapsed);
}

namespace {

bool is_security_error(const Error& e) { return e.code.rfind("Neo.ClientError.Security.", 0) == 0; }
bool is_database_not_found(const Error& e) { return e.code.find("DatabaseNotFound") != std::string::npos; }
// A connection that broke (network failure, time-out, protocol violation), not a server answer.
bool is_lost_connection(const Error& e) { return e.kind == ErrorKind::connection && e.code.empty(); }
bool is_writer_refusal(const Error& e) {
  return e.code == "Neo.ClientError.Cluster.NotALeader" ||
         e.code == "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase";
}

}  // namespace

// A connection taken from a pool. `reused` tells a pooled connection from one just opened.
struct Lease {
  std::unique_ptr<Connection> connection;
  bool reused = false;
};

// One result on a connection: the answer to RUN (after the answer to a BEGIN queued before
// it), then the records, one batch of `fetch` at a time. It does not own the connection.
struct ResultStream {
  Connection* c = nullptr;
  std::int64_t fetch = 1000;
  std::vector<std::string> keys;
  std::deque<List> buffer;
  Summary summary;
  bool done = false;
  bool pull_pending = false;  // a PULL or DISCARD whose final answer has not arrived
  bool discarding = false;    // records of the pending batch are dropped
  bool answered = false;      // some answer arrived (a dead pooled connection sees none)
  std::size_t batches = 0;
  std::optional<Error> failure;

  Status finish(Error e) {
    done = true;
    pull_pending = false;
    buffer.clear();
    if (!failure) failure = e;
    return *failure;
  }

  // RUN and the first PULL must be queued; reads up to RUN's answer.
  awaitable<Status> open() {
    pull_pending = true;
    batches = 1;
    for (;;) {
      auto e = co_await c->next_event();
      if (!e.ok()) co_return finish(e.error());
      answered = true;
      Event& ev = e.value();
      if (ev.kind == ResponseKind::failure && !failure) failure = ev.error;
      if (ev.request != Request::run) continue;  // BEGIN's answer
      if (ev.kind == ResponseKind::success) {
        keys = run_fields(ev.metadata);
        co_return Status{};
      }
      co_return finish(Error::connection("the server ignored the query", c->protocol().address()));
    }
  }

  // Reads until the pending PULL or DISCARD has its final answer.
  awaitable<Status> read_batch() {
    while (pull_pending) {
      auto e = co_await c->next_event();
      if (!e.ok()) co_return finish(e.error());
      answered = true;
      Event& ev = e.value();
      if (ev.kind == ResponseKind::record) {
        if (!discarding) buffer.push_back(std::move(ev.record));
        continue;
      }
      pull_pending = false;
      if (ev.kind == ResponseKind::failure) co_return finish(ev.error);
      if (ev.kind == ResponseKind::ignored)
        co_return finish(Error::connection("the server ignored PULL", c->protocol().address()));
      Summary s = summarize(ev.metadata);
      if (!s.has_more) {
        summary = std::move(s);
        done = true;
      }
    }
    co_return Status{};
  }

  awaitable<Result<std::optional<List>>> next() {
    while (buffer.empty() && !done) {
      if (!pull_pending) {
        if (Status s = c->protocol().pull(fetch); !s) co_return finish(s.error()).error();
        pull_pending = true;
        ++batches;
      }
      Status s = co_await read_batch();
      if (!s) co_return s.error();
    }
    if (!buffer.empty()) {
      List r = std::move(buffer.front());
      buffer.pop_front();
      co_return std::optional<List>(std::move(r));
    }
    if (failure) co_return *failure;
    co_return std::optional<List>{};
  }

  // Drops what has not been read: the pending batch is read and dropped, the rest DISCARDed.
  awaitable<Status> discard_rest() {
    buffer.clear();
    discarding = true;
    if (pull_pending) {
      Status s = co_await read_batch();
      if (!s) co_return s;
    }
    if (!done) {
      if (Status s = c->protocol().discard(-1); !s) co_return finish(s.error());
      pull_pending = true;
      Status s = co_await read_batch();
      if (!s) co_return s;
    }
    if (failure) co_return *failure;
    co_return Status{};
  }
};

// Reads answers until nothing is pending; the first FAILURE (or a broken connection) is the
// outcome, else the metadata of the last SUCCESS.
awaitable<Result<Map>> drain(Connection& c) {
  Map last;
  std::optional<Error> failure;
  while (c.protocol().pending() > 0) {
    auto e = co_await c.next_event();
    if (!e.ok()) co_return e.error();
    if (e->kind == ResponseKind::failure && !failure) failure = e->error;
    if (e->kind == ResponseKind::success) last = std::move(e->metadata);
  }
  if (failure) co_return *failure;
  co_return std::move(last);
}

struct Driver::Impl {
  struct Pool {
    std::deque<std::unique_ptr<Connection>> idle;
    std::size_t in_use = 0;
    std::list<asio::steady_timer*> waiters;  // acquisitions waiting for a free slot, oldest first
  };

  asio::any_io_executor executor;
  Uri uri;
  Auth auth;
  DriverConfig config;
  // Made by the first TLS connection (tls_context()): a plain driver never builds one.
  std::optional<asio::ssl::context> tls;
  std::map<std::string, Pool> pools;            // by address text
  std::map<std::string, RoutingTable> tables;   // by database asked for ("" = default)
  // A routing-table fetch under way, which queries that find the same table stale wait for
  // instead of sending ROUTE themselves.
  struct Refresh {
    explicit Refresh(const asio::any_io_executor& ex) : finished(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer finished;   // cancelled when the fetch ends, however it ends
    std::optional<Status> status;  // absent when the fetch was abandoned (its query cancelled)
  };
  std::map<std::string, std::shared_ptr<Refresh>> refreshing;  // by database asked for
  std::size_t opened = 0;
  std::size_t rotation = 0;                     // breaks ties between equally loaded members
  std::minstd_rand random{std::random_device{}()};

  Impl(asio::any_io_executor ex, Uri u, Auth a, DriverConfig c)
      : executor(std::move(ex)), uri(std::move(u)), auth(std::move(a)), config(c) {}

  // The TLS context of the + schemes (TLS 1.2 or later; the system CAs when verifying).
  asio::ssl::context& tls_context() {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      if (uri.security == Security::verified) {
        boost::system::error_code ignored;
        tls->set_default_verify_paths(ignored);
      }
    }
    return *tls;
  }

  bool routing() const { return uri.scheme == Scheme::routing; }

  Map routing_context() const {
    Map context;
    context.set("address", Value(uri.address.text()));
    for (const auto& [k, v] : uri.routing_context) context.set(k, v);
    return context;
  }

  ConnectionSettings settings(const Address& address) const {
    ConnectionSettings s;
    s.address = address;
    s.security = uri.security;
    s.auth = auth;
    if (routing()) s.routing = routing_context();
    s.connection_timeout = config.connection_timeout;
    s.deadline = config.deadline;
    return s;
  }

  bool young(const Connection& c) const { return Clock::now() - c.created() < config.max_lifetime; }

  static void wake_one(Pool& pool) {
    if (!pool.waiters.empty()) pool.waiters.front()->cancel();
  }

  // A connection to `address`: an idle one unless `fresh` (then the idle ones are dropped as
  // suspect), else a new one while the pool has room, else waits for one to come back.
  // `unreachable` tells a failure to connect from a pool that stayed full.
  awaitable<Result<Lease>> acquire_from(const Address& address, bool fresh, bool& unreachable) {
    unreachable = false;
    const auto deadline = Clock::now() + config.acquisition_timeout;
    const std::string key = address.text();
    for (;;) {
      Pool& pool = pools[key];
      if (fresh) pool.idle.clear();
      while (!pool.idle.empty()) {
        std::unique_ptr<Connection> c = std::move(pool.idle.back());
        pool.idle.pop_back();
        if (c->usable() && c->protocol().clean() && young(*c)) {
          ++pool.in_use;
          co_return Lease{std::move(c), true};
        }
        co_await c->close();
      }
      if (pool.in_use < config.max_pool_size) {
        ++pool.in_use;
        auto opened_connection = co_await Connection::open(
            executor, uri.security == Security::none ? nullptr : &tls_context(), settings(address));
        Pool& after = pools[key];
        if (!opened_connection.ok()) {
          --after.in_use;
          wake_one(after);
          unreachable = true;
          co_return opened_connection.error();
        }
        ++opened;
        co_return Lease{std::move(opened_connection.value()), false};
      }
      if (Clock::now() >= deadline) {
        co_return Error::connection("no connection to Neo4j at " + key + " became free within " +
                                        std::to_string(config.acquisition_timeout.count()) + " ms (pool of " +
                                        std::to_string(config.max_pool_size) + " in use)",
                                    key);
      }
      asio::steady_timer wait(executor, deadline);
      auto me = pool.waiters.insert(pool.waiters.end(), &wait);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      pools[key].waiters.erase(me);
    }
  }

  // Gives a connection back: a failed one is reset first; kept when clean and young.
  awaitable<void> release(std::unique_ptr<Connection> c) {
    if (c->usable() && c->protocol().state() == ConnectionState::failed && c->protocol().reset().ok()) {
      while (c->usable() && c->protocol().pending() > 0) {
        auto e = co_await c->next_event();
        if (!e.ok()) break;
      }
    }
    Pool& pool = pools[c->settings().address.text()];  // map nodes never move or go away
    --pool.in_use;
    if (c->usable() && c->protocol().clean() && young(*c)) {
      pool.idle.push_back(std::move(c));
    } else {
      co_await c->close();
    }
    wake_one(pool);
  }

  // Takes a connection out of its pool's count without reusing it; the socket closes with it.
  void abandon(std::unique_ptr<Connection> c) {
    Pool& pool = pools[c->settings().address.text()];
    --pool.in_use;
    c.reset();
    wake_one(pool);
  }

  // An address that cannot be reached: out of every routing table, its idle connections dropped.
  void deactivate(const Address& address) {
    for (auto& [db, table] : tables) table.forget(address);
    auto it = pools.find(address.text());
    if (it != pools.end()) it->second.idle.clear();
  }

  // What a failed query on `address` means for routing.
  void note_failure(const Address& address, const Error& error) {
    if (!routing()) return;
    if (is_lost_connection(error)) {
      deactivate(address);
    } else if (is_writer_refusal(error)) {
      for (auto& [db, table] : tables) table.forget_writer(address);
    }
  }

  // Fetches the routing table of `database`: from the known routers, then the URI's address.
  // A router that cannot be reached is deactivated and the next one asked; a refused login or
  // an unknown database ends the search at once.
  awaitable<Status> refresh(const std::string& database) {
    std::vector<Address> candidates;
    if (auto it = tables.find(database); it != tables.end()) candidates = it->second.routers;
    if (std::find(candidates.begin(), candidates.end(), uri.address) == candidates.end())
      candidates.push_back(uri.address);
    std::string tried;
    std::string last;
    for (const Address& router : candidates) {
      tried += (tried.empty() ? "" : ", ") + router.text();
      bool unreachable = false;
      auto lease = co_await acquire_from(router, false, unreachable);
      if (!lease.ok()) {
        if (is_security_error(lease.error())) co_return lease.error();
        if (unreachable) deactivate(router);
        last = lease.error().text();
        continue;
      }
      std::unique_ptr<Connection> c = std::move(lease->connection);
      Status sent = c->protocol().route(routing_context(), {}, database);
      Result<Map> answer = sent.ok() ? Result<Map>(Map{}) : Result<Map>(sent.error());
      if (sent.ok()) answer = co_await drain(*c);
      co_await release(std::move(c));
      if (!answer.ok()) {
        const Error& e = answer.error();
        if (is_security_error(e) || is_database_not_found(e)) co_return e;
        if (is_lost_connection(e)) deactivate(router);
        last = e.text();
        continue;
      }
      auto table = RoutingTable::parse(answer.value(), Clock::now());
      if (!table.ok()) {
        last = table.error().text() + " (from " + router.text() + ")";
        continue;
      }
      tables[database] = std::move(table.value());
      co_return Status{};
    }
    co_return Error::connection("Could not fetch a routing table for database '" +
                                    (database.empty() ? std::string("(default)") : database) +
                                    "' from any router (tried " + tried + "): " + last,
                                uri.address.text());
  }

  // refresh(database), once for all the queries that ask at the same time. When the query
  // that fetches is cancelled, the ones waiting try again themselves.
  awaitable<Status> shared_refresh(const std::string& database) {
    for (;;) {
      auto it = refreshing.find(database);
      if (it == refreshing.end()) break;
      std::shared_ptr<Refresh> pending = it->second;
      co_await pending->finished.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pending->status) co_return *pending->status;
    }
    auto pending = std::make_shared<Refresh>(executor);
    refreshing[database] = pending;
    struct Settle {
      Impl& impl;
      const std::string& database;
      std::shared_ptr<Refresh> pending;
      ~Settle() {
        auto it = impl.refreshing.find(database);
        if (it != impl.refreshing.end() && it->second == pending) impl.refreshing.erase(it);
        pending->finished.cancel();
      }
    } settle{*this, database, pending};
    pending->status = co_await refresh(database);
    co_return *pending->status;
  }

  // The member of `members` with the fewest connections in use; ties go round in turn.
  Address least_loaded(const std::vector<Address>& members) {
    const std::size_t start = rotation++;
    std::size_t best = 0;
    std::size_t best_load = SIZE_MAX;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::size_t k = (start + i) % members.size();
      auto it = pools.find(members[k].text());
      const std::size_t load = it == pools.end() ? 0 : it->second.in_use;
      if (load < best_load) {
        best = k;
        best_load = load;
      }
    }
    return members[best];
  }

  // A connection for `mode` on `database`: the URI's address for bolt://; under neo4j:// a
  // member of the (refreshed when stale) routing table, trying the next one when a member
  // cannot be reached. `direct_unreachable` is set when no connection to the bolt:// address
  // could be opened (refused, no such host, TLS or authentication failed); never under neo4j://.
  awaitable<Result<Lease>> acquire(AccessMode mode, const std::string& database, bool fresh,
                                   bool& direct_unreachable) {
    direct_unreachable = false;
    bool unreachable = false;
    if (!routing()) {
      auto lease = co_await acquire_from(uri.address, fresh, unreachable);
      direct_unreachable = unreachable;
      co_return lease;
    }
    std::optional<Error> last;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto it = tables.find(database);
      if (it == tables.end() || !it->second.fresh(mode, Clock::now())) {
        Status refreshed = co_await shared_refresh(database);
        if (!refreshed) co_return refreshed.error();
        it = tables.find(database);
        if (it == tables.end()) continue;
      }
      const auto& members = mode == AccessMode::read ? it->second.readers : it->second.writers;
      if (members.empty()) {
        if (last) co_return *last;
        co_return Error::connection(std::string("No ") + (mode == AccessMode::read ? "reader" : "writer") +
                                        " is available for database '" +
                                        (database.empty() ? std::string("(default)") : database) + "' (via " +
                                        uri.address.text() + ")",
                                    uri.address.text());
      }
      const Address target = least_loaded(members);
      // A dead connection's address is already out of the table and its idle connections
      // dropped, so the others' idle connections stay in use.
      auto lease = co_await acquire_from(target, false, unreachable);
      if (lease.ok() || !unreachable || is_security_error(lease.error())) co_return lease;
      deactivate(target);
      last = lease.error();
    }
    co_return *last;
  }

  // An auto-commit query with its first batch requested; succeeds once the server accepted
  // it. A dead pooled connection (no answer at all) is replaced once by a fresh one.
  awaitable<Result<std::unique_ptr<Cursor::State>>> open_auto_commit(const std::string& query, const Map& parameters,
                                                                     const QueryConfig& config);

  // One managed transaction: BEGIN, RUN, every batch, COMMIT. `commit_sent` says whether
  // COMMIT went out; `stale` whether a pooled connection died before any answer; `too_large`
  // whether the answer went past config.max_result_bytes; `unreachable` whether no connection
  // to a bolt:// address could be opened.
  awaitable<Result<QueryResult>> transaction(const std::string& query, const Map& parameters,
                                             const QueryConfig& config, bool fresh, bool& commit_sent,
                                             bool& stale, bool& too_large, bool& unreachable) {
    commit_sent = false;
    stale = false;
    too_large = false;
    const AccessMode mode = config.routing == Routing::read ? AccessMode::read : AccessMode::write;
    auto lease = co_await acquire(mode, config.database, fresh, unreachable);
    if (!lease.ok()) co_return lease.error();
    std::unique_ptr<Connection> c = std::move(lease->connection);
    const Address address = c->settings().address;
    Protocol& p = c->protocol();
    p.limit_receiving(config.max_result_bytes);
    TransactionOptions options;
    options.database = config.database;
    options.mode = mode;
    options.timeout_seconds = config.timeout_seconds;
    ResultStream stream;
    stream.c = c.get();
    stream.fetch = config.fetch_size;
    Status queued = p.begin(transaction_extra(options));
    if (queued) queued = p.run(query, parameters, {});
    if (queued) queued = p.pull(config.fetch_size);
    Result<QueryResult> out = queued.ok() ? Result<QueryResult>(QueryResult{}) : Result<QueryResult>(queued.error());
    if (queued.ok()) {
      Status opened_stream = co_await stream.open();
      if (!opened_stream) out = opened_stream.error();
    }
    while (out.ok()) {
      auto r = co_await stream.next();
      if (!r.ok()) {
        out = r.error();
        break;
      }
      if (!r.value()) break;
      out->records.push_back(std::move(*r.value()));
    }
    if (out.ok()) {
      out->keys = std::move(stream.keys);
      out->summary = std::move(stream.summary);
      commit_sent = true;
      if (Status s = p.commit(); !s) {
        out = s.error();
      } else {
        auto committed = co_await drain(*c);
        if (!committed.ok()) {
          out = committed.error();
        } else {
          std::string bookmark = summarize(committed.value()).bookmark;
          if (!bookmark.empty()) out->summary.bookmark = std::move(bookmark);
        }
      }
    } else if (p.in_transaction() && p.state() == ConnectionState::ready) {
      if (p.rollback().ok()) {
        auto rolled_back = co_await drain(*c);
        (void)rolled_back;
      }
    }
    too_large = p.over_budget();
    if (!out.ok() && !too_large) {
      stale = lease->reused && !stream.answered && is_lost_connection(out.error());
      note_failure(address, out.error());
    }
    p.limit_receiving(0);
    co_await release(std::move(c));
    co_return out;
  }
};

struct Cursor::State {
  Driver::Impl* driver = nullptr;
  std::unique_ptr<Connection> connection;  // held until the result ends
  Address server;
  ResultStream stream;

  // Gives the connection back once the result has ended (or failed) and every received
  // record has been handed out.
  awaitable<void> settle() {
    if (!connection || !stream.done || !stream.buffer.empty()) co_return;
    if (stream.failure) driver->note_failure(server, *stream.failure);
    std::unique_ptr<Connection> c = std::move(connection);
    stream.c = nullptr;
    co_await driver->release(std::move(c));
  }

  awaitable<Result<std::optional<List>>> next() {
    if (!connection) {
      if (stream.failure) co_return *stream.failure;
      co_return std::optional<List>{};
    }
    auto r = co_await stream.next();
    co_await settle();
    co_return r;
  }

  // A received record whose handing out needs no I/O: not the last one of a finished result,
  // whose hand-out also gives the connection back (next() does that).
  std::optional<List> try_next() {
    if (!connection || stream.buffer.empty() || (stream.done && stream.buffer.size() == 1)) return std::nullopt;
    std::optional<List> r(std::move(stream.buffer.front()));
    stream.buffer.pop_front();
    return r;
  }

  awaitable<Status> consume() {
    if (!connection) {
      if (stream.failure) co_return *stream.failure;
      co_return Status{};
    }
    Status s = co_await stream.discard_rest();
    stream.done = true;
    co_await settle();
    co_return s;
  }
};

awaitable<Result<std::unique_ptr<Cursor::State>>> Driver::Impl::open_auto_commit(const std::string& query,
                                                                                 const Map& parameters,
                                                                                 const QueryConfig& config) {
  const AccessMode mode = config.routing == Routing::read ? AccessMode::read : AccessMode::write;
  TransactionOptions options;
  options.database = config.database;
  options.mode = mode;
  options.timeout_seconds = config.timeout_seconds;
  const Map extra = transaction_extra(options);
  for (int attempt = 0;; ++attempt) {
    bool unreachable = false;
    auto lease = co_await acquire(mode, config.database, attempt > 0, unreachable);
    if (!lease.ok()) co_return lease.error();
    auto state = std::make_unique<Cursor::State>();
    state->driver = this;
    state->connection = std::move(lease->connection);
    state->server = state->connection->settings().address;
    state->stream.c = state->connection.get();
    state->stream.fetch = config.fetch_size;
    Protocol& p = state->connection->protocol();
    Status queued = p.run(query, parameters, extra);
    if (queued) queued = p.pull(config.fetch_size);
    if (queued) queued = co_await state->stream.open();
    if (queued) co_return std::move(state);
    const bool stale = lease->reused && !state->stream.answered && is_lost_connection(queued.error());
    state->stream.done = true;
    if (!state->stream.failure) state->stream.failure = queued.error();
    co_await state->settle();
    if (!stale || attempt > 0) co_return queued.error();
  }
}

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->connection) state_->driver->abandon(std::move(state_->connection));
    state_ = std::move(other.state_);
  }
  return *this;
}
Cursor::~Cursor() {
  if (state_ && state_->connection) state_->driver->abandon(std::move(state_->connection));
}
const std::vector<std::string>& Cursor::keys() const { return state_->stream.keys; }
awaitable<Result<std::optional<List>>> Cursor::next() { return state_->next(); }
std::optional<List> Cursor::try_next() { return state_->try_next(); }
awaitable<Status> Cursor::consume() { return state_->consume(); }
const Summary& Cursor::summary() const { return state_->stream.summary; }
std::size_t Cursor::buffered() const { return state_->stream.buffer.size(); }
std::size_t Cursor::batches() const { return state_->stream.batches; }
const Address& Cursor::server() const { return state_->server; }

Driver::Driver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Driver::~Driver() = default;

Result<std::unique_ptr<Driver>> Driver::create(asio::any_io_executor executor, std::string_view uri, Auth auth,
                                               DriverConfig config) {
  auto parsed = Uri::parse(uri);
  if (!parsed.ok()) return parsed.error();
  return std::unique_ptr<Driver>(
      new Driver(std::make_unique<Impl>(std::move(executor), std::move(parsed.value()), std::move(auth), config)));
}

awaitable<Status> Driver::verify_connectivity() {
  bool unreachable = false;
  auto lease = co_await impl_->acquire(AccessMode::read, std::string(), false, unreachable);
  if (!lease.ok()) co_return lease.error();
  co_await impl_->release(std::move(lease->connection));
  co_return Status{};
}

awaitable<Result<Cursor>> Driver::stream(std::string query, Map parameters, QueryConfig config) {
  auto state = co_await impl_->open_auto_commit(query, parameters, config);
  if (!state.ok()) co_return state.error();
  co_return Cursor(std::move(state.value()));
}

awaitable<Result<QueryResult>> Cursor::collect() {
  QueryResult out;
  for (;;) {
    if (auto ready = state_->try_next()) {
      out.records.push_back(std::move(*ready));
      continue;
    }
    auto r = co_await state_->next();
    if (!r.ok()) co_return r.error();
    if (!r.value()) break;
    out.records.push_back(std::move(*r.value()));
  }
  out.keys = state_->stream.keys;
  out.summary = state_->stream.summary;
  co_return std::move(out);
}

awaitable<Result<QueryResult>> Driver::run(std::string query, Map parameters, std::string database) {
  QueryConfig config;
  config.database = std::move(database);
  auto cursor = co_await stream(std::move(query), std::move(parameters), std::move(config));
  if (!cursor.ok()) co_return cursor.error();
  co_return co_await cursor->collect();
}

awaitable<Result<QueryResult>> Driver::execute_query(std::string query, Map parameters, QueryConfig config) {
  const auto start = Clock::now();
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  bool fresh = false;
  for (int attempt = 0;; ++attempt) {
    bool commit_sent = false;
    bool stale = false;
    bool too_large = false;
    bool unreachable = false;
    auto out = co_await impl_->transaction(query, parameters, config, fresh, commit_sent, stale, too_large,
                                           unreachable);
    if (out.ok() || too_large) co_return out;
    // A bolt:// URI names one server. When it cannot be connected to, a pause would only keep
    // the caller waiting (a refused connection is answered at once); under neo4j:// the
    // retries go on, since a fresh routing table or another member may serve.
    if (unreachable) co_return out;
    // A pooled connection that had died while idle: once more at once, on a new connection.
    if (stale && !fresh) {
      fresh = true;
      continue;
    }
    fresh = false;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const auto delay = retry_delay(out.error(), commit_sent, attempt, elapsed, jitter(impl_->random),
                                   impl_->config.max_retry_time);
    if (!delay) co_return out;
    // retry_delay never lets the pause end past max_retry_time after the first attempt began.
    asio::steady_timer pause(impl_->executor, *delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> Driver::close() {
  for (auto& [address, pool] : impl_->pools) {
    while (!pool.idle.empty()) {
      std::unique_ptr<Connection> c = std::move(pool.idle.back());
      pool.idle.pop_back();
      co_await c->close();
    }
  }
}

std::size_t Driver::connections_opened() const { return impl_->opened; }
std::size_t Driver::idle_connections() const {
  std::size_t n = 0;
  for (const auto& [address, pool] : impl_->pools) n += pool.idle.size();
  return n;
}

std::optional<RoutingTable> Driver::routing_table(const std::string& database) const {
  auto it = impl_->tables.find(database);
  if (it == impl_->tables.end()) return std::nullopt;
  return it->second;
}

}  // namespace bolt
