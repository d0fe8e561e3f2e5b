/*
 * Wraps the coroutine-based Driver in blocking calls. SyncDriver::Impl owns a one-thread
 * io_context and the Driver, and block_on runs that loop on the caller's thread until a single
 * awaitable finishes, then returns its value or rethrows its exception. Sessions open cursors
 * through Impl::open. run collects the whole result into a SyncResult, while stream returns a
 * SyncStream that points at the same Impl and fetches further batches on demand. Destroying a
 * stream drains it, and destroying a driver closes it.
 */
#include "lib/bolt/sync_driver.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/bolt/driver.h"

namespace bolt {

namespace asio = boost::asio;
using asio::awaitable;

// Pairs keys with values by position and stops at the shorter of the two: keys [a, b] with values
// [1] give {a: 1}. records_.at throws for an index past the last record.
Map SyncResult::record_map(std::size_t i) const {
  Map m;
  const List& values = records_.at(i);
  m.reserve(keys_.size());
  for (std::size_t k = 0; k < keys_.size() && k < values.size(); ++k) m.set(keys_[k], values[k]);
  return m;
}

std::vector<Map> SyncResult::maps() const {
  std::vector<Map> out;
  out.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) out.push_back(record_map(i));
  return out;
}

// The asynchronous driver on a private event loop, run on the caller's thread per call.
struct SyncDriver::Impl {
  asio::io_context io{1};
  std::unique_ptr<Driver> driver;

  // Runs the loop until no work remains, then returns the produced value or rethrows what the
  // completion handler recorded. T must not be void, since the result is held in std::optional<T>.
  template <class T>
  T block_on(awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          T value = co_await std::move(work);
          out.emplace(std::move(value));
        },
        [&](std::exception_ptr e) { failure = e; });
    // A previous run() leaves the context stopped; without restart(), later calls would return at
    // once without running the new coroutine.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  Result<Cursor> open(const std::string& database, AccessMode mode, std::string_view query, const Map& parameters,
                      std::int64_t fetch_size) {
    QueryConfig config;
    config.database = database;
    // Read maps to read routing; every other mode routes as write.
    config.routing = mode == AccessMode::read ? Routing::read : Routing::write;
    config.fetch_size = fetch_size;
    return block_on(driver->stream(std::string(query), parameters, std::move(config)));
  }
};

struct SyncStream::Impl {
  SyncDriver::Impl* driver;
  Cursor cursor;
};

SyncStream::SyncStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SyncStream::SyncStream(SyncStream&&) noexcept = default;
// The stream being replaced is drained first, blocking on its driver's loop; that Status is
// discarded.
SyncStream& SyncStream::operator=(SyncStream&& other) noexcept {
  if (this != &other) {
    if (impl_) consume();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// Drains whatever the server still has for this result; moved-from streams have no impl_ and skip
// this.
SyncStream::~SyncStream() {
  if (impl_) consume();
}

const std::vector<std::string>& SyncStream::keys() const { return impl_->cursor.keys(); }

// A record of the current batch is handed out directly; the event loop runs only to fetch the
// next batch, end the result or report its error.
Result<std::optional<List>> SyncStream::next_values() {
  // try_next hands out a buffered record without running the loop; block_on runs only once the
  // batch is used up.
  if (auto ready = impl_->cursor.try_next()) return std::optional<List>(std::move(*ready));
  return impl_->driver->block_on(impl_->cursor.next());
}

Result<std::optional<Map>> SyncStream::next() {
  auto values = next_values();
  if (!values.ok()) return values.error();
  // An empty optional means the result has ended.
  if (!values.value()) return std::optional<Map>{};
  const auto& keys = impl_->cursor.keys();
  List& record = *values.value();
  Map m;
  m.reserve(keys.size());
  // Values are moved out of the local record; positions beyond the shorter of keys and record are
  // left out.
  for (std::size_t k = 0; k < keys.size() && k < record.size(); ++k) m.set(keys[k], std::move(record[k]));
  return std::optional<Map>(std::move(m));
}

Status SyncStream::consume() { return impl_->driver->block_on(impl_->cursor.consume()); }
const Summary& SyncStream::summary() const { return impl_->cursor.summary(); }
std::size_t SyncStream::buffered() const { return impl_->cursor.buffered(); }
std::size_t SyncStream::batches() const { return impl_->cursor.batches(); }

SyncDriver::SyncDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SyncDriver::SyncDriver(SyncDriver&&) noexcept = default;
SyncDriver& SyncDriver::operator=(SyncDriver&&) noexcept = default;
SyncDriver::~SyncDriver() {
  if (impl_) close();
}

Result<SyncDriver> SyncDriver::create(std::string_view uri, Auth auth, SyncDriverConfig config) {
  auto impl = std::make_unique<Impl>();
  DriverConfig dc;
  dc.connection_timeout = config.connection_timeout;
  dc.max_lifetime = config.max_lifetime;
  dc.deadline = config.deadline;
  // Calls run one at a time, so a second connection to a server is opened only while a
  // stream holds the first.
  auto driver = Driver::create(impl->io.get_executor(), uri, std::move(auth), dc);
  if (!driver.ok()) return driver.error();
  impl->driver = std::move(driver.value());
  return SyncDriver(std::move(impl));
}

Status SyncDriver::verify_connectivity() { return impl_->block_on(impl_->driver->verify_connectivity()); }

std::size_t SyncDriver::connections_opened() const { return impl_->driver->connections_opened(); }

SyncSession SyncDriver::session(std::string database) {
  return SyncSession(*this, std::move(database), AccessMode::write);
}
SyncSession SyncDriver::session(std::string database, AccessMode mode) {
  return SyncSession(*this, std::move(database), mode);
}

void SyncDriver::close() {
  // The close coroutine yields a placeholder int because block_on cannot hold a void result.
  if (impl_) impl_->block_on([](Driver& d) -> awaitable<int> {
      co_await d.close();
      co_return 0;
    }(*impl_->driver));
}

Result<SyncResult> SyncSession::run(std::string_view query, const Map& parameters) {
  SyncDriver::Impl& impl = *driver_->impl_;
  // Batches of 1000 records; collect pulls all of them before returning, so the whole result is
  // held in memory.
  auto cursor = impl.open(database_, mode_, query, parameters, 1000);
  if (!cursor.ok()) return cursor.error();
  auto whole = impl.block_on(cursor->collect());
  if (!whole.ok()) return whole.error();
  SyncResult out;
  out.keys_ = std::move(whole->keys);
  out.records_ = std::move(whole->records);
  out.summary_ = std::move(whole->summary);
  return out;
}

Result<SyncStream> SyncSession::stream(std::string_view query, const Map& parameters, std::int64_t fetch_size) {
  SyncDriver::Impl& impl = *driver_->impl_;
  auto cursor = impl.open(database_, mode_, query, parameters, fetch_size);
  if (!cursor.ok()) return cursor.error();
  // The stream keeps a raw pointer to the driver's Impl, so the SyncDriver must outlive it,
  // including the consume() in the stream's destructor.
  return SyncStream(std::unique_ptr<SyncStream::Impl>(new SyncStream::Impl{&impl, std::move(cursor.value())}));
}

}  // namespace bolt
