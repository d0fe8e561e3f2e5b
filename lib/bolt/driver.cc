#include "lib/bolt/driver.h"

#include <openssl/ssl.h>

#include <cmath>
#include <deque>
#include <list>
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
  return milliseconds(static_cast<std::int64_t>(base * (1.0 + 0.2 * jitter)));
}

struct Driver::Impl {
  asio::any_io_executor executor;
  Uri uri;
  Auth auth;
  DriverConfig config;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::deque<std::unique_ptr<Connection>> idle;
  std::size_t in_use = 0;
  std::list<asio::steady_timer*> waiters;  // acquisitions waiting for a free slot, oldest first
  std::size_t opened = 0;
  std::minstd_rand random{std::random_device{}()};

  Impl(asio::any_io_executor ex, Uri u, Auth a, DriverConfig c)
      : executor(std::move(ex)), uri(std::move(u)), auth(std::move(a)), config(c) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (uri.security == Security::verified) {
      boost::system::error_code ignored;
      tls.set_default_verify_paths(ignored);
    }
  }

  ConnectionSettings settings() const {
    ConnectionSettings s;
    s.address = uri.address;
    s.security = uri.security;
    s.auth = auth;
    if (uri.scheme == Scheme::routing) {
      Map routing{{"address", Value(uri.address.text())}};
      for (const auto& [k, v] : uri.routing_context) routing.set(k, v);
      s.routing = std::move(routing);
    }
    s.connection_timeout = config.connection_timeout;
    return s;
  }

  bool young(const Connection& c) const { return Clock::now() - c.created() < config.max_lifetime; }

  void wake_one() {
    if (!waiters.empty()) waiters.front()->cancel();
  }

  awaitable<Result<std::unique_ptr<Connection>>> acquire() {
    const auto deadline = Clock::now() + config.acquisition_timeout;
    for (;;) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        if (c->usable() && c->protocol().clean() && young(*c)) {
          ++in_use;
          co_return std::move(c);
        }
        co_await c->close();
      }
      if (in_use < config.max_pool_size) {
        ++in_use;
        auto fresh = co_await Connection::open(executor, tls, settings());
        if (!fresh.ok()) {
          --in_use;
          wake_one();
        } else {
          ++opened;
        }
        co_return fresh;
      }
      if (Clock::now() >= deadline) {
        co_return Error::connection("no connection to Neo4j at " + uri.address.text() + " became free within " +
                                        std::to_string(config.acquisition_timeout.count()) + " ms (pool of " +
                                        std::to_string(config.max_pool_size) + " in use)",
                                    uri.address.text());
      }
      asio::steady_timer wait(executor, deadline);
      auto me = waiters.insert(waiters.end(), &wait);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      waiters.erase(me);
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
    --in_use;
    if (c->usable() && c->protocol().clean() && young(*c)) {
      idle.push_back(std::move(c));
    } else {
      co_await c->close();
    }
    wake_one();
  }

  // Reads answers until nothing is pending, collecting the result; the first FAILURE (or a
  // broken connection) is the outcome.
  static awaitable<Result<QueryResult>> collect(Connection& c) {
    QueryResult result;
    std::optional<Error> failure;
    while (c.protocol().pending() > 0) {
      auto e = co_await c.next_event();
      if (!e.ok()) co_return e.error();
      Event& ev = e.value();
      if (ev.kind == ResponseKind::failure && !failure) failure = ev.error;
      if (ev.kind == ResponseKind::record) result.records.push_back(std::move(ev.record));
      if (ev.kind == ResponseKind::success && ev.request == Request::run) result.keys = run_fields(ev.metadata);
      if (ev.kind == ResponseKind::success && ev.request == Request::pull) result.summary = summarize(ev.metadata);
      // In an explicit transaction the bookmark comes with COMMIT's SUCCESS.
      if (ev.kind == ResponseKind::success && ev.request == Request::commit)
        result.summary.bookmark = summarize(ev.metadata).bookmark;
    }
    if (failure) co_return *failure;
    co_return std::move(result);
  }

  awaitable<Result<QueryResult>> auto_commit(const std::string& query, const Map& parameters,
                                             const std::string& database) {
    auto acquired = co_await acquire();
    if (!acquired.ok()) co_return acquired.error();
    std::unique_ptr<Connection> c = std::move(acquired.value());
    TransactionOptions options;
    options.database = database;
    Status queued = c->protocol().run(query, parameters, transaction_extra(options));
    if (queued) queued = c->protocol().pull(-1);
    // (No co_await inside a conditional expression: GCC 12 miscompiles that.)
    Result<QueryResult> out = queued.ok() ? Result<QueryResult>(QueryResult{}) : Result<QueryResult>(queued.error());
    if (queued.ok()) out = co_await collect(*c);
    co_await release(std::move(c));
    co_return out;
  }

  awaitable<Result<QueryResult>> transaction(const std::string& query, const Map& parameters,
                                             const QueryConfig& config, bool& commit_sent) {
    commit_sent = false;
    auto acquired = co_await acquire();
    if (!acquired.ok()) co_return acquired.error();
    std::unique_ptr<Connection> c = std::move(acquired.value());
    Protocol& p = c->protocol();
    TransactionOptions options;
    options.database = config.database;
    options.mode = config.routing == Routing::read ? AccessMode::read : AccessMode::write;
    options.timeout_seconds = config.timeout_seconds;
    Status queued = p.begin(transaction_extra(options));
    if (queued) queued = p.run(query, parameters, {});
    if (queued) queued = p.pull(-1);
    Result<QueryResult> out = queued.ok() ? Result<QueryResult>(QueryResult{}) : Result<QueryResult>(queued.error());
    if (queued.ok()) out = co_await collect(*c);
    if (out.ok()) {
      commit_sent = true;
      if (Status s = p.commit(); !s) {
        out = s.error();
      } else {
        auto committed = co_await collect(*c);
        if (!committed.ok()) out = committed.error();
        else if (!committed->summary.bookmark.empty()) out->summary.bookmark = committed->summary.bookmark;
      }
    } else if (p.in_transaction() && p.state() == ConnectionState::ready) {
      if (p.rollback().ok()) {
        auto rolled_back = co_await collect(*c);
        (void)rolled_back;
      }
    }
    co_await release(std::move(c));
    co_return out;
  }
};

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
  auto c = co_await impl_->acquire();
  if (!c.ok()) co_return c.error();
  co_await impl_->release(std::move(c.value()));
  co_return Status{};
}

awaitable<Result<QueryResult>> Driver::run(std::string query, Map parameters, std::string database) {
  co_return co_await impl_->auto_commit(query, parameters, database);
}

awaitable<Result<QueryResult>> Driver::execute_query(std::string query, Map parameters, QueryConfig config) {
  const auto start = Clock::now();
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  for (int attempt = 0;; ++attempt) {
    bool commit_sent = false;
    auto out = co_await impl_->transaction(query, parameters, config, commit_sent);
    if (out.ok()) co_return out;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const auto delay = retry_delay(out.error(), commit_sent, attempt, elapsed, jitter(impl_->random),
                                   impl_->config.max_retry_time);
    if (!delay) co_return out;
    asio::steady_timer pause(impl_->executor, *delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> Driver::close() {
  while (!impl_->idle.empty()) {
    std::unique_ptr<Connection> c = std::move(impl_->idle.back());
    impl_->idle.pop_back();
    co_await c->close();
  }
}

std::size_t Driver::connections_opened() const { return impl_->opened; }
std::size_t Driver::idle_connections() const { return impl_->idle.size(); }

}  // namespace bolt
