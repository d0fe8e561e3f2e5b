// SyncDriver against scripted loopback peers that misbehave at the start of a connection.
#include "lib/bolt/sync_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bolt {
namespace {

// A listener on 127.0.0.1 with an ephemeral port. With a behaviour, it accepts one connection
// on a thread and hands it over; without one it never accepts (the kernel still completes the
// TCP handshake, so the client sees a server that says nothing).
class LoopbackPeer {
 public:
  // Binding port 0 lets the kernel choose a free port, read back with getsockname. The thread
  // accepts one client only, so each LoopbackPeer serves a single connection.
  explicit LoopbackPeer(std::function<void(int)> behaviour = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (behaviour) {
      // The thread keeps its own copy of `behaviour`; accept blocks until a client connects or the
      // destructor shuts the socket down.
      thread_ = std::thread([this, behaviour] {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) {
          behaviour(client);
          ::close(client);
        }
      });
    }
  }
  // shutdown makes a blocked accept return with an error, so join finishes even when no client
  // came; the listening socket is closed only after the thread has stopped using it.
  ~LoopbackPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads the client's first 20 bytes, stopping early on end of stream or an error, so the peer
// answers only after the client has sent its opening.
void read_handshake(int fd) {
  char buf[20];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

// `(void)!` discards write's result without a warning; short writes are not retried.
void write_text(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

// A driver with the given connection timeout and a 60 s lifetime, reporting how
// verify_connectivity ends.
Status verify(const std::string& uri, std::chrono::milliseconds timeout) {
  auto d = SyncDriver::create(uri, {"neo4j", "pw"}, {timeout, std::chrono::seconds(60)});
  EXPECT_TRUE(d.ok());
  return d->verify_connectivity();
}

// Nobody accepts, yet the TCP connection completes through the backlog, so the time-out falls in
// the Bolt handshake phase; the message names the phase and the timeout in ms, and the 3 s check
// shows it was honoured.
TEST(SyncDriverTest, SilentServerTimesOutWithinTheConnectionTimeout) {
  LoopbackPeer silent;
  const auto start = std::chrono::steady_clock::now();
  const Status s = verify(silent.uri(), std::chrono::milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::connection);
  EXPECT_EQ(s.error().text(),
            "Could not connect to Neo4j at " + silent.address() + ": timed out after 300 ms (Bolt handshake)");
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(SyncDriverTest, ServerSilentAfterTheHandshakeTimesOutDuringAuthentication) {
  // Answers the version handshake with the bytes named in the deadline test, then reads everything
  // until the client closes; the time-out therefore falls in authentication.
  LoopbackPeer peer([](int fd) {
    read_handshake(fd);
    write_text(fd, std::string("\0\0\x08\x05", 4));
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }  // swallow HELLO and LOGON, answer nothing, until the client gives up
  });
  const Status s = verify(peer.uri(), std::chrono::milliseconds(300));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "Could not connect to Neo4j at " + peer.address() + ": timed out after 300 ms (authentication)");
}

TEST(SyncDriverTest, PeersThatAreNotBoltGiveClearErrors) {
  struct Row {
    const char* name;
    std::function<void(int)> behaviour;
    const char* error_part;
  } rows[] = {
      {"HTTP port",
       [](int fd) {
         read_handshake(fd);
         write_text(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       },
       "answered in HTTP: that is Neo4j's HTTP port"},
      {"closes at once", [](int) {}, "the server closed the connection during the Bolt handshake"},
      {"no common version",
       [](int fd) {
         read_handshake(fd);
         // Four zero bytes as the version answer.
         write_text(fd, std::string(4, '\0'));
       },
       "supports none of the Bolt versions this client speaks"},
      {"closes after agreeing on 5.8",
       [](int fd) {
         read_handshake(fd);
         write_text(fd, std::string("\0\0\x08\x05", 4));
       },
       "the server closed the connection"},
  };
  for (const auto& r : rows) {
    LoopbackPeer peer(r.behaviour);
    // 5 s is far longer than any of these peers takes to answer, so each failure comes from what
    // the peer sends, not from a time-out.
    const Status s = verify(peer.uri(), std::chrono::seconds(5));
    ASSERT_FALSE(s.ok()) << r.name;
    EXPECT_EQ(s.error().kind, ErrorKind::connection) << r.name;
    EXPECT_NE(s.error().text().find(r.error_part), std::string::npos) << r.name << ": " << s.error().text();
    EXPECT_NE(s.error().text().find(peer.address()), std::string::npos) << r.name << ": " << s.error().text();
  }
}

TEST(SyncDriverTest, DeadlineEndsAQueryThatTheServerNeverAnswers) {
  // The peer completes the handshake and authentication and then ignores every query.
  LoopbackPeer peer([](int fd) {
    read_handshake(fd);
    // Bolt 5.8, then SUCCESS {} for HELLO and for LOGON; nothing after that is answered.
    write_text(fd, std::string("\0\0\x08\x05"
                               "\0\x03\xb1\x70\xa0\0\0"
                               "\0\x03\xb1\x70\xa0\0\0",
                               18));
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  SyncDriverConfig config;
  config.connection_timeout = std::chrono::seconds(30);
  // The deadline, one second away, comes long before the 30 s connection timeout, so it is what
  // ends the query below.
  config.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto d = SyncDriver::create(peer.uri(), {"neo4j", "pw"}, config);
  ASSERT_TRUE(d.ok());
  // Succeeds: everything before the first query is answered.
  ASSERT_TRUE(d->verify_connectivity().ok());
  auto r = d->session().run("RETURN 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::connection) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now(), config.deadline + std::chrono::seconds(2));
  // Past the deadline a new connection fails at once instead of waiting out its time-out.
  const auto start = std::chrono::steady_clock::now();
  // The deadline has passed, so this call fails at once rather than waiting.
  EXPECT_FALSE(d->session().run("RETURN 1").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SyncDriverTest, MalformedUriFailsAtCreation) {
  // The scheme lacks its ':'; creation fails with a connection error quoting the URI.
  auto d = SyncDriver::create("bolt//nowhere", {"neo4j", "pw"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, ErrorKind::connection);
  EXPECT_NE(d.error().text().find("invalid Neo4j URI 'bolt//nowhere'"), std::string::npos);
}

}  // namespace
}  // namespace bolt
