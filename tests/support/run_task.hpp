#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/net/byte_stream.hpp"
#include "support/run_until.hpp"

namespace qm::test {

// Runs the handlers of io that are ready, without waiting; gives their number.
inline std::size_t runReady(asio::io_context& io) {
  io.restart();  // io stops whenever it runs out of work
  return io.poll();
}

// Runs task on io until it completes and gives its result; a task that has not
// completed within limit fails the test and yields a default value.
template <class T>
T runTask(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = kHangLimit) {
  // Shared, so that a task finishing after a failed wait writes nowhere it should not.
  struct Outcome {
    std::exception_ptr error;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
      outcome->error = e;
      outcome->done = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
      outcome->error = e;
      outcome->value.emplace(std::move(value));
      outcome->done = true;
    });
  }
  if (!runUntil(
          io, [&] { return outcome->done; }, limit)) {
    ADD_FAILURE() << "task did not complete";
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return T{};
    }
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace qm::test
