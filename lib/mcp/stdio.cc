// The stdio transport: one JSON message per line on standard input, one answer per line on
// standard output, nothing else ever written there.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.h"
#include "lib/mcp/server.h"
#include "lib/mcp/session.h"

namespace mcp {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// Writes all of `text` to standard output. Blocking: answers are small and a client that
// stops reading stops getting answers either way. False once the output is gone.
bool write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string wire(const Json& message) {
  return message.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

struct StdioState {
  Server& server;
  std::shared_ptr<Session> session = std::make_shared<Session>();
  bool output_open = true;
};

asio::awaitable<void> answer(std::shared_ptr<StdioState> state, Json message) {
  // Notifications of a running request share the output with every answer, line by line.
  Server::Notify notify = [state](const Json& sent) {
    if (state->output_open) state->output_open = write_stdout(wire(sent));
  };
  std::optional<Json> reply = co_await state->server.handle(state->session, std::move(message), std::move(notify));
  if (reply && state->output_open) state->output_open = write_stdout(wire(*reply));
}

// Reads standard input until it closes; spawns each message's work on the loop so a slow
// tool does not hold up the next message. Stops the loop at the end of input.
asio::awaitable<void> read_loop(std::shared_ptr<StdioState> state, asio::io_context& io) {
  asio::posix::stream_descriptor in(io);
  boost::system::error_code ec;
  int fd = ::dup(STDIN_FILENO);
  bool async_input = fd >= 0 && !in.assign(fd, ec);
  if (!async_input && fd >= 0) ::close(fd);
  std::string pending;
  bool discarding = false;  // inside a line longer than kMaxLine
  char buffer[65536];
  for (;;) {
    std::size_t n = 0;
    if (async_input) {
      n = co_await in.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      // Standard input that epoll refuses (a regular file) never blocks for long.
      ssize_t r = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      n = static_cast<std::size_t>(r);
    }
    std::string_view chunk(buffer, n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // A line is at most kMaxLine bytes, without its "\n" or "\r\n", however the reads split it.
      if (nl == std::string_view::npos) {
        if (!discarding) pending.append(chunk);
        if (pending.size() > kMaxLine + 1) {
          pending.clear();
          discarding = true;
        }
        break;
      }
      if (!discarding) pending.append(chunk.substr(0, nl));
      std::string line = std::move(pending);
      pending.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (discarding || line.size() > kMaxLine) {
        discarding = false;
        if (state->output_open) {
          state->output_open = write_stdout(wire(Server::parse_error("message longer than 4 MiB")));
        }
      } else if (line.find_first_not_of(" \t") != std::string::npos) {
        try {
          Json message = Server::parse_message(line);
          asio::co_spawn(io, answer(state, std::move(message)), asio::detached);
        } catch (const std::exception& e) {
          if (state->output_open) state->output_open = write_stdout(wire(Server::parse_error(e.what())));
        }
      }
      chunk.remove_prefix(nl + 1);
    }
    if (!state->output_open) break;
  }
  // End of input: the client is gone, and so is every answer it could read.
  state->session->cancel_all();
  io.stop();
}

}  // namespace

ServeResult serve_stdio(Server& server, asio::io_context& io, Signals signals) {
  auto state = std::make_shared<StdioState>(StdioState{server});
  std::optional<asio::signal_set> stop_signals;
  if (signals == Signals::handle) {
    stop_signals.emplace(io, SIGINT, SIGTERM);
    stop_signals->async_wait([&io](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
  }
  asio::co_spawn(io, read_loop(state, io), asio::detached);
  io.run();
  io.restart();
  return {};
}

}  // namespace mcp
