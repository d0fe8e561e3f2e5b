// Blocking work awaited from a tool call without holding up the event loop: the work runs on
// a thread of its own and wakes the waiting coroutine through an eventfd on the loop.
//
// The thread owns a reference to the hand-off state and touches no Asio object, only that
// state and the eventfd, so a call cancelled, or a loop gone, while the work still runs leaves
// nothing dangling. The work must therefore own everything it reads (capture by value).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmaris::server {

// No eventfd or thread could be had for the work.
class OffLoopUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace off_loop_detail {
template <class T>
struct Handoff {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr failure;
  int event = -1;  // eventfd the worker writes once it is done
  ~Handoff() {
    if (event >= 0) ::close(event);
  }
};
}  // namespace off_loop_detail

// Runs `work` on a thread of its own and awaits its value; an exception of the work is
// rethrown here. Throws OffLoopUnavailable when no eventfd or thread can be had; a cancelled
// call ends in the Asio error of the abandoned wait, the work running on to its end.
template <class T>
boost::asio::awaitable<T> run_off_the_loop(std::function<T()> work) {
  namespace asio = boost::asio;
  auto handoff = std::make_shared<off_loop_detail::Handoff<T>>();
  handoff->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handoff->event < 0) throw OffLoopUnavailable("no eventfd: " + std::system_category().message(errno));
  const int wake_fd = ::dup(handoff->event);
  if (wake_fd < 0) throw OffLoopUnavailable("no descriptor: " + std::system_category().message(errno));
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, wake_fd);
  std::thread worker;
  try {
    worker = std::thread([handoff, work = std::move(work)] {
      std::optional<T> value;
      std::exception_ptr failure;
      try {
        value.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(handoff->mutex);
        handoff->value = std::move(value);
        handoff->failure = failure;
      }
      const std::uint64_t one = 1;
      (void)!::write(handoff->event, &one, sizeof one);
    });
  } catch (const std::system_error& e) {
    throw OffLoopUnavailable(std::string("no thread: ") + e.what());
  }
  worker.detach();
  std::uint64_t count = 0;
  co_await wake.async_read_some(asio::buffer(&count, sizeof count), asio::use_awaitable);
  std::lock_guard lock(handoff->mutex);
  if (handoff->failure) std::rethrow_exception(handoff->failure);
  T value = std::move(*handoff->value);
  co_return value;
}

// As run_off_the_loop, but when no eventfd or thread can be had the work runs here, on the
// loop, so the call still gets its answer.
template <class T>
boost::asio::awaitable<T> run_off_the_loop_or_here(std::function<T()> work) {
  std::function<T()> handed = work;
  try {
    T value = co_await run_off_the_loop<T>(std::move(handed));
    co_return value;
  } catch (const OffLoopUnavailable&) {
    // falls through to the work on the loop
  }
  co_return work();
}

}  // namespace velmaris::server
