// Helper shared by the tests that drive the asynchronous driver; not part of the library.
// Kept apart from testing.h so the fuzz targets stay free of Asio.
#pragma once

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace bolt::testing {

// Runs the coroutine to completion on `io` (restarted first) and returns its value.
template <class T>
T run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        T value = co_await std::move(work);
        out.emplace(std::move(value));
      },
      boost::asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

}  // namespace bolt::testing
