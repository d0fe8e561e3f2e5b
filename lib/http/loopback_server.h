// Test helper: an HTTP/1.1 server on 127.0.0.1 (a free port) in a thread of its own. It
// records each request and answers with a fixed status and body, or, when told to stall,
// reads the request and never answers until it is stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmaris::http::testing {

// One recorded request, parsed from the head the client sent and the Content-Length bytes that
// follow it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackServer {
 public:
  // Binds to port 0 so the kernel picks a free port, reads that port back with getsockname, and
  // starts the serving thread last, once listener_ and port_ are set.
  LoopbackServer(int status = 200, std::string body = "ok", bool stall = false)
      : status_(status), body_(std::move(body)), stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // A failed socket() leaves listener_ negative and short-circuits before bind is tried.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stopping_ first, so that readable() in the serving thread returns false within one poll.
  // join() then finishes, even while a stalled handle() is running.
  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits up to `wait` for `count` requests; returns those received so far.
  std::vector<ReceivedRequest> requests(std::size_t count = 1,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Requests are recorded on the server thread, so this waits on arrived_ until count have been
    // recorded or wait expires; the returned copy may hold fewer than count.
    arrived_.wait_for(lock, wait, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  // Polls so that the destructor can stop the thread within a few milliseconds.
  bool readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      // The 10 ms poll bounds how long a stop takes to be noticed.
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    // Serves one connection at a time on this thread; a second client waits in the listen backlog
    // until the current connection is closed.
    while (readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string data;
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    char buf[4096];
    // Reads until the blank line that ends the head, then until Content-Length body bytes follow
    // it; header_end + 4 skips the "\r\n\r\n". A client that closes early, or a stop, drops the
    // request unrecorded.
    while (header_end == std::string::npos || data.size() < header_end + 4 + wanted) {
      if (!readable(fd)) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Without a Content-Length header wanted stays 0, so the head alone completes the request.
        wanted = content_length(data.substr(0, header_end));
      }
    }
    ReceivedRequest r = parse(data.substr(0, header_end));
    r.body = data.substr(header_end + 4, wanted);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(r));
    }
    // Notified after the lock is released, waking any requests() caller.
    arrived_.notify_all();
    // A stalled server holds the connection open without writing until the destructor sets
    // stopping_.
    if (stall_) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    // The exact Content-Length and Connection: close let the client finish once the body is in;
    // serve() closes the socket after this returns.
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(fd, reply.data(), reply.size());
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static ReceivedRequest parse(const std::string& head) {
    ReceivedRequest r;
    std::size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // pos sits on the "\r\n" before each header line; the last line runs to the end of head,
    // because the blank line was already cut off.
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // Spaces after the colon are dropped, a repeated header keeps its last value, and lines
        // without a colon are skipped.
        r.headers[lower(line.substr(0, colon))] = line.substr(v);
      }
      pos = next;
    }
    return r;
  }

  static std::size_t content_length(const std::string& head) {
    const ReceivedRequest r = parse(head);
    auto it = r.headers.find("content-length");
    // strtoul reads the leading digits; a missing header counts as no body.
    return it == r.headers.end() ? 0 : static_cast<std::size_t>(std::strtoul(it->second.c_str(), nullptr, 10));
  }

  int status_;
  std::string body_;
  bool stall_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace velmaris::http::testing
