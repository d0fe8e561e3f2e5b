#include "lib/bolt/sync_driver.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/bolt/driver.h"

namespace bolt {

namespace asio = boost::asio;
using asio::awaitable;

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
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
};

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
  dc.max_pool_size = 1;  // one call at a time: one connection is all it can use
  auto driver = Driver::create(impl->io.get_executor(), uri, std::move(auth), dc);
  if (!driver.ok()) return driver.error();
  impl->driver = std::move(driver.value());
  return SyncDriver(std::move(impl));
}

Status SyncDriver::verify_connectivity() { return impl_->block_on(impl_->driver->verify_connectivity()); }

std::size_t SyncDriver::connections_opened() const { return impl_->driver->connections_opened(); }

SyncSession SyncDriver::session(std::string database) { return SyncSession(*this, std::move(database)); }

void SyncDriver::close() {
  if (impl_) impl_->block_on([](Driver& d) -> awaitable<int> {
      co_await d.close();
      co_return 0;
    }(*impl_->driver));
}

Result<SyncResult> SyncDriver::run(const std::string& database, std::string_view query, const Map& parameters) {
  auto r = impl_->block_on(impl_->driver->run(std::string(query), parameters, database));
  if (!r.ok()) return r.error();
  SyncResult out;
  out.keys_ = std::move(r->keys);
  out.records_ = std::move(r->records);
  out.summary_ = std::move(r->summary);
  return out;
}

Result<SyncResult> SyncSession::run(std::string_view query, const Map& parameters) {
  return driver_->run(database_, query, parameters);
}

}  // namespace bolt
