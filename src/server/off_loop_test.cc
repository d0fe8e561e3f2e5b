/*
 * Tests run_off_the_loop and its fallback on one io_context driven from the test thread, so that
 * thread is the loop thread. They check three things: the work runs elsewhere while the loop keeps
 * serving handlers; an exception thrown by the work reaches the awaiting coroutine; and a loop
 * destroyed mid-call leaves the work to finish later. Each test spawns the awaiting coroutine
 * detached and then runs the loop itself.
 */
#include "src/server/off_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// The work can only return "done" once the timer handler has run on the loop, so a loop blocked by
// the awaiting call would leave the work to give "loop held" after ten seconds.
TEST(RunOffTheLoop, TheWorkRunsOnAnotherThreadWhileTheLoopGoesOn) {
  asio::io_context io;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::promise<void> timer_fired;
  std::future<void> fired = timer_fired.get_future();
  std::thread::id work_thread;
  std::string answer;
  bool timer_before_answer = false;

  // The work waits until a timer on the loop has fired: it can only end if the loop is free.
  std::function<std::string()> work = [&fired, &work_thread] {
    // Recorded on the worker and read only after io.run returns, which needs the coroutine to have
    // resumed after the worker's eventfd write.
    work_thread = std::this_thread::get_id();
    if (fired.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("loop held");
    return std::string("done");
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { answer = co_await run_off_the_loop<std::string>(work); },
                 asio::detached);
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  timer.async_wait([&](const boost::system::error_code&) {
    // An empty answer here shows the timer fired while the coroutine was still suspended on the
    // eventfd read.
    timer_before_answer = answer.empty();
    timer_fired.set_value();
  });
  // Returns once both the timer handler and the spawned coroutine have ended.
  io.run();
  EXPECT_EQ(answer, "done");
  EXPECT_TRUE(timer_before_answer);
  EXPECT_NE(work_thread, loop_thread);
}

// With the _or_here variant, the message is the same whether the work runs on a worker and is
// rethrown from the hand-off, or runs on the loop.
TEST(RunOffTheLoop, AnExceptionOfTheWorkReachesTheCaller) {
  asio::io_context io;
  std::string caught;
  std::function<int()> work = []() -> int { throw std::runtime_error("the work failed"); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          (void)co_await run_off_the_loop_or_here<int>(work);
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "the work failed");
}

// The work captures the shared_future by value, and `finished` lives outside the inner scope, so
// the worker touches nothing that the scope's end destroys.
TEST(RunOffTheLoop, AnAbandonedCallLeavesTheWorkToFinishSafely) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    asio::io_context io;
    std::function<int()> work = [released, &finished] {
      released.wait();
      finished = true;
      return 1;
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await run_off_the_loop<int>(work); },
                   asio::detached);
    // Twenty milliseconds leaves the coroutine suspended on its wait; the closing brace then
    // destroys it with the io_context.
    io.run_for(std::chrono::milliseconds(20));
  }  // the loop and the waiting call are gone while the work still runs
  // The worker now stores its value in the hand-off it still co-owns and writes to an eventfd
  // nobody reads.
  release.set_value();
  // Polls at most 500 times at 2 ms, about one second, before giving up.
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velmaris::server
