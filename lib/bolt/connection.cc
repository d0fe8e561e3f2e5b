/*
 * Opens one Bolt connection over TCP or TLS and then carries its traffic with time-limited reads
 * and writes. open() runs host resolution, TCP connect, the TLS handshake, the Bolt version
 * handshake and HELLO under one shared deadline. Each asynchronous step races a steady timer with
 * the `||` operator, and the timer finishing first counts as a time-out. After open, next_event
 * flushes the Protocol's queued output, then alternates protocol_.next() with read_some into the
 * shared buffer_ until an event is ready. Any I/O failure goes through lost(), which sets broken_,
 * so later flushes fail at once.
 */
#include "lib/bolt/connection.h"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bolt {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
// as_tuple makes operations return their error_code instead of throwing. Under `||` the result is
// a variant whose index shows which side finished first.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

namespace {

// Whole seconds print as seconds, anything else as milliseconds. For example, 30000 gives "30 s"
// and 1500 gives "1500 ms".
std::string seconds_text(milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The time left before `deadline`, at least 1 ms so that an expired deadline fires at once.
milliseconds left(std::chrono::steady_clock::time_point deadline) {
  const auto d = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return d.count() < 1 ? milliseconds(1) : d;
}

}  // namespace

// settings_ is declared before protocol_, so protocol_ reads an already moved-in address. timer_
// runs on the executor of plain_.
Connection::Connection(Socket plain, std::unique_ptr<TlsStream> tls, ConnectionSettings settings, Version version)
    : plain_(std::move(plain)),
      tls_(std::move(tls)),
      timer_(plain_.get_executor()),
      settings_(std::move(settings)),
      protocol_(version, settings_.address.text()),
      created_(std::chrono::steady_clock::now()) {}

awaitable<Result<std::unique_ptr<Connection>>> Connection::open(Executor executor, asio::ssl::context* tls,
                                                                 const ConnectionSettings& s) {
  const std::string where = s.address.text();
  const auto start = std::chrono::steady_clock::now();
  // The budget is the earlier of the two limits. For example, a 30 s connection timeout with the
  // absolute deadline 10 s away gives 10 s.
  const auto deadline = std::min(start + s.connection_timeout, s.deadline);
  const auto fail = [&](const std::string& what) {
    return Error::connection("Could not connect to Neo4j at " + where + ": " + what, where);
  };
  const auto timed_out = [&](const char* step) {
    // The message reports the whole budget, not the time actually elapsed, clamped to zero when
    // the deadline had already passed at start.
    const auto waited = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - start));
    return fail(std::string("timed out after ") + seconds_text(waited) + " (" + step + ")");
  };
  asio::steady_timer timer(executor);

  asio::ip::tcp::resolver resolver(executor);
  // Every step re-arms the timer with only what is left, so all steps share one budget.
  timer.expires_after(left(deadline));
  auto resolved = co_await (resolver.async_resolve(s.address.host, std::to_string(s.address.port), kUse) ||
                            timer.async_wait(kUse));
  // Index 1 means the timer finished first; the `||` operator cancels the pending resolve.
  if (resolved.index() == 1) co_return timed_out("resolving the host name");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return fail("cannot resolve host '" + s.address.host + "': " + rec.message());

  if (s.security != Security::none && tls == nullptr) co_return fail("no TLS context for a TLS connection");
  Socket socket(executor);
  timer.expires_after(left(deadline));
  auto connected = co_await (asio::async_connect(socket, endpoints, kUse) || timer.async_wait(kUse));
  if (connected.index() == 1) co_return timed_out("TCP connect");
  if (auto ec = std::get<0>(std::get<0>(connected)); ec) co_return fail(ec.message());
  boost::system::error_code ignored;
  // Disables Nagle's algorithm so small Bolt messages go out immediately; a failure to set it is
  // ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  std::unique_ptr<TlsStream> tls_stream;
  if (s.security != Security::none) {
    // The socket moves into the TLS stream. From here on the lambdas below branch on tls_stream
    // and never touch `socket`.
    tls_stream = std::make_unique<TlsStream>(std::move(socket), *tls);
    TlsStream& stream = *tls_stream;
    // SNI carries the host name dialled, never the resolved address.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), s.address.host.c_str()))
      co_return fail("cannot set the TLS server name");
    // Verified mode checks the certificate chain and the dialled host name. The other TLS mode
    // encrypts without checking the certificate.
    if (s.security == Security::verified) {
      stream.set_verify_mode(asio::ssl::verify_peer);
      stream.set_verify_callback(asio::ssl::host_name_verification(s.address.host));
    } else {
      stream.set_verify_mode(asio::ssl::verify_none);
    }
    timer.expires_after(left(deadline));
    auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::client, kUse) || timer.async_wait(kUse));
    if (shaken.index() == 1) co_return timed_out("TLS handshake");
    if (auto [ec] = std::get<0>(shaken); ec) {
      std::string why = ec.message();
      // The certificate verification result is appended only for errors in the SSL category.
      if (ec.category() == asio::error::get_ssl_category()) {
        const long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      co_return fail("TLS handshake failed: " + why);
    }
  }

  // Bolt handshake.
  const auto write_raw = [&](const Bytes& bytes) -> awaitable<boost::system::error_code> {
    timer.expires_after(left(deadline));
    if (!tls_stream) {
      auto r = co_await (asio::async_write(socket, asio::buffer(bytes), kUse) || timer.async_wait(kUse));
      co_return r.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(r));
    }
    auto r = co_await (asio::async_write(*tls_stream, asio::buffer(bytes), kUse) || timer.async_wait(kUse));
    co_return r.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(r));
  };
  std::array<std::uint8_t, 512> buf{};
  // The handshake reply is read in pieces of at most 512 bytes. One read may also carry bytes that
  // belong to the first Bolt messages.
  const auto read_raw = [&]() -> awaitable<std::pair<boost::system::error_code, std::size_t>> {
    timer.expires_after(left(deadline));
    if (!tls_stream) {
      auto r = co_await (socket.async_read_some(asio::buffer(buf), kUse) || timer.async_wait(kUse));
      if (r.index() == 1) co_return std::pair{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
      auto [ec, n] = std::get<0>(r);
      co_return std::pair{ec, n};
    }
    auto r = co_await (tls_stream->async_read_some(asio::buffer(buf), kUse) || timer.async_wait(kUse));
    if (r.index() == 1) co_return std::pair{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = std::get<0>(r);
    co_return std::pair{ec, n};
  };
  const auto io_failure = [&](boost::system::error_code ec, const char* step) {
    if (ec == asio::error::timed_out) return timed_out(step);
    // A connection closed during the handshake on a plain connection gets a hint about TLS
    // schemes.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return fail(std::string("the server closed the connection during the ") + step +
                  (s.security == Security::none ? " (does it require TLS? try bolt+s:// or bolt+ssc://)" : ""));
    return fail(std::string(step) + ": " + ec.message());
  };

  if (auto ec = co_await write_raw(handshake_request(Manifest::offer)); ec) co_return io_failure(ec, "Bolt handshake");
  HandshakeReader reader(where, Manifest::offer);
  Bytes leftover;
  for (;;) {
    auto [ec, n] = co_await read_raw();
    if (ec) co_return io_failure(ec, "Bolt handshake");
    std::size_t consumed = 0;
    // `consumed` counts how many of the n bytes the handshake used. Bytes after that are the start
    // of the message stream.
    const auto progress = reader.feed(std::span<const std::uint8_t>(buf.data(), n), consumed);
    if (progress == HandshakeReader::Progress::failed) co_return reader.error();
    if (progress == HandshakeReader::Progress::done) {
      leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(consumed), buf.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
  }

  auto connection = std::make_unique<Connection>(std::move(socket), std::move(tls_stream), s, reader.version());
  Protocol& protocol = connection->protocol_;
  Bytes& out = protocol.output();
  // Whatever the handshake reader has to reply is queued ahead of HELLO, so both go out in one
  // flush.
  out.insert(out.end(), reader.reply().begin(), reader.reply().end());
  HelloOptions hello;
  hello.routing = s.routing;
  if (Status st = protocol.hello(hello, s.auth); !st) co_return st.error();
  // Bytes left over from the handshake read are handed to the protocol after HELLO is queued and
  // before any further read.
  if (!leftover.empty()) {
    if (Status st = protocol.receive(leftover); !st) co_return st.error();
  }
  // HELLO (and LOGON) within what is left of the connection timeout.
  const auto saved = connection->settings_.read_timeout;
  // next_event bounds its reads by read_timeout, so read_timeout is set to what is left of the
  // budget and re-set after each event. The caller's value is restored at the end.
  connection->settings_.read_timeout = left(deadline);
  while (protocol.pending() > 0) {
    auto e = co_await connection->next_event();
    if (!e.ok()) {
      Error err = e.error();
      // timed_out_ separates a deadline hit from other failures, so the message names the
      // authentication step.
      if (connection->timed_out_) co_return timed_out("authentication");
      co_return err;
    }
    // A server FAILURE, such as rejected credentials, is returned as the server sent it.
    if (e->kind == ResponseKind::failure) co_return e->error;
    connection->settings_.read_timeout = left(deadline);
  }
  connection->settings_.read_timeout = saved;
  co_return std::move(connection);
}

// Marks the connection broken before building the error, so every later flush fails.
Error Connection::lost(const std::string& what) {
  broken_ = true;
  return Error::connection("Connection to Neo4j at " + settings_.address.text() + " failed: " + what,
                           settings_.address.text());
}

// A zero timeout means no bound, but it is still capped by the deadline. For example, with the
// deadline 5 s away, 0 gives 5 s, 2 s stays 2 s and 10 s becomes 5 s. Without a deadline the
// timeout is returned unchanged.
milliseconds Connection::within_deadline(milliseconds timeout) const {
  if (settings_.deadline == std::chrono::steady_clock::time_point::max()) return timeout;
  const milliseconds rest = left(settings_.deadline);
  return timeout.count() > 0 && timeout < rest ? timeout : rest;
}

awaitable<Status> Connection::write_all(std::span<const std::uint8_t> bytes, milliseconds timeout) {
  timeout = within_deadline(timeout);
  // An unbounded wait still arms the timer, at 24 hours, because the race needs a timer.
  timer_.expires_after(timeout.count() > 0 ? timeout : milliseconds(24L * 3600 * 1000));
  boost::system::error_code ec;
  if (!tls_) {
    auto r = co_await (asio::async_write(plain_, asio::buffer(bytes.data(), bytes.size()), kUse) ||
                       timer_.async_wait(kUse));
    if (r.index() == 1) {
      timed_out_ = true;
      co_return lost("timed out writing");
    }
    ec = std::get<0>(std::get<0>(r));
  } else {
    auto r = co_await (asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), kUse) ||
                       timer_.async_wait(kUse));
    if (r.index() == 1) {
      timed_out_ = true;
      co_return lost("timed out writing");
    }
    ec = std::get<0>(std::get<0>(r));
  }
  if (ec) co_return lost(ec.message());
  co_return Status{};
}

// Fills buffer_ (64 KiB) and returns the byte count. The caller must pass those bytes to the
// protocol before the next read reuses the buffer.
awaitable<Result<std::size_t>> Connection::read_some(milliseconds timeout) {
  timeout = within_deadline(timeout);
  const bool bounded = timeout.count() > 0;
  timer_.expires_after(bounded ? timeout : milliseconds(24L * 3600 * 1000));
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!tls_) {
    auto r = co_await (plain_.async_read_some(asio::buffer(buffer_), kUse) || timer_.async_wait(kUse));
    if (r.index() == 1) {
      timed_out_ = true;
      // The message quotes the timeout actually applied, after shortening by the deadline.
      co_return lost("timed out after " + seconds_text(timeout) + " waiting for an answer");
    }
    std::tie(ec, n) = std::get<0>(r);
  } else {
    auto r = co_await (tls_->async_read_some(asio::buffer(buffer_), kUse) || timer_.async_wait(kUse));
    if (r.index() == 1) {
      timed_out_ = true;
      co_return lost("timed out after " + seconds_text(timeout) + " waiting for an answer");
    }
    std::tie(ec, n) = std::get<0>(r);
  }
  if (ec == asio::error::eof) co_return lost("the server closed the connection");
  if (ec) co_return lost(ec.message());
  co_return n;
}

// take_output empties the protocol's queue, so queued bytes are written at most once.
awaitable<Status> Connection::flush() {
  if (broken_) co_return lost("the connection is already broken");
  Bytes out = protocol_.take_output();
  if (out.empty()) co_return Status{};
  co_return co_await write_all(out, settings_.read_timeout);
}

awaitable<Result<Event>> Connection::next_event() {
  if (Status s = co_await flush(); !s) co_return s.error();
  for (;;) {
    // An empty optional from next() means the protocol needs more bytes before it can produce an
    // event.
    auto e = protocol_.next();
    if (!e.ok()) co_return e.error();
    if (e.value()) co_return std::move(*e.value());
    milliseconds timeout = settings_.read_timeout;
    // A zero read_timeout falls back to the server's receive hint in seconds. For example, a hint
    // of 30 becomes 30000 ms; without a hint the read is unbounded.
    if (timeout.count() == 0 && protocol_.receive_timeout_seconds())
      timeout = milliseconds(*protocol_.receive_timeout_seconds() * 1000);
    auto n = co_await read_some(timeout);
    if (!n.ok()) co_return n.error();
    if (Status s = protocol_.receive(std::span<const std::uint8_t>(buffer_.data(), n.value())); !s)
      co_return s.error();
  }
}

// GOODBYE is sent only while the protocol can still take requests, with the write capped at 1 s.
// Socket errors after that are ignored, and broken_ makes any later flush fail.
awaitable<void> Connection::close() {
  if (!broken_ && protocol_.state() != ConnectionState::defunct && protocol_.state() != ConnectionState::closed) {
    protocol_.goodbye();
    Bytes out = protocol_.take_output();
    Status written = co_await write_all(out, milliseconds(1000));
    (void)written;  // best effort: the socket closes either way
  }
  broken_ = true;
  boost::system::error_code ignored;
  // socket() returns the TCP layer under TLS as well, so both transports are shut down the same
  // way.
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

}  // namespace bolt
