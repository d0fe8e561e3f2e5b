// One Bolt connection on Boost.Asio with C++20 coroutines: TCP or TLS, the handshake,
// HELLO/LOGON, and reading the protocol's events with a deadline before every read.
//
// Internal to lib/bolt: it pulls in Asio and OpenSSL, so only the driver sources include it.
// A Connection belongs to one coroutine at a time; it is not thread-safe. Every failure comes
// back as a bolt::Error of kind connection naming the address; after a network failure or a
// time-out the connection is defunct and must be dropped.
#pragma once

#include <chrono>
#include <array>
#include <memory>
#include <span>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/bolt/error.h"
#include "lib/bolt/protocol.h"
#include "lib/bolt/uri.h"

namespace bolt {

struct ConnectionSettings {
  Address address;
  Security security = Security::none;
  Auth auth;
  std::optional<Map> routing;  // sent in HELLO for neo4j:// schemes
  // Bounds name resolution, TCP connect, TLS, the Bolt handshake and HELLO/LOGON together.
  std::chrono::milliseconds connection_timeout{30000};
  // Bounds each later read; zero means the server's recv_timeout hint, or none without one.
  std::chrono::milliseconds read_timeout{0};
  // No step of the connection (connecting, authenticating, any read or write) waits past
  // this moment, whatever the time-outs above allow; the default never comes.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Connection {
 public:
  using Executor = boost::asio::any_io_executor;

  // Connects and authenticates. `tls` is used only for the + schemes (it may be null for a
  // plain connection, and a + scheme without one fails); it must outlive the connection.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(
      Executor executor, boost::asio::ssl::context* tls, const ConnectionSettings& settings);

  Protocol& protocol() { return protocol_; }
  const ConnectionSettings& settings() const { return settings_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  // Whether the connection can carry another request (no network failure, not defunct).
  bool usable() const { return !broken_ && protocol_.state() != ConnectionState::defunct &&
                               protocol_.state() != ConnectionState::closed; }

  // Writes what the protocol has queued.
  boost::asio::awaitable<Status> flush();
  // The next event, reading as needed (flushes first).
  boost::asio::awaitable<Result<Event>> next_event();
  // Sends GOODBYE (best effort) and closes the socket; never fails.
  boost::asio::awaitable<void> close();

  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;
  // A plain connection passes its socket and no TLS stream; a TLS one passes the TLS stream
  // (which owns the socket) and a socket without a connection.
  Connection(Socket plain, std::unique_ptr<TlsStream> tls, ConnectionSettings settings, Version version);

 private:
  boost::asio::awaitable<Result<std::size_t>> read_some(std::chrono::milliseconds timeout);
  boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes,
                                           std::chrono::milliseconds timeout);
  Error lost(const std::string& what);
  // `timeout` (zero: none) shortened to what is left before the settings' deadline.
  std::chrono::milliseconds within_deadline(std::chrono::milliseconds timeout) const;

  // The TCP socket under either transport.
  Socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

  Socket plain_;                    // the connection itself when there is no TLS
  std::unique_ptr<TlsStream> tls_;  // null for a plain connection
  boost::asio::steady_timer timer_;
  ConnectionSettings settings_;
  Protocol protocol_;
  std::chrono::steady_clock::time_point created_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  bool broken_ = false;
  bool timed_out_ = false;  // the failure that broke the connection was a deadline
};

}  // namespace bolt
