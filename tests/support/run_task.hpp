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

namespace qm::test {

// A bound that only a hung test reaches; no test relies on it for timing.
inline constexpr std::chrono::milliseconds kHangLimit{20'000};

// Runs io on this thread until pred holds; false if limit passed first. Keeps
// io alive meanwhile, so pred may wait for other threads.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = kHangLimit) {
  auto guard = asio::make_work_guard(io);
  const auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
