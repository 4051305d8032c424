#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "platform/net/byte_stream.hpp"
#include "support/run_until.hpp"

namespace qm::test {

// Runs task on io until it has completed, and the io_context's other work
// with it. Gives up after limit, so a hung operation fails its test (an empty
// result) instead of hanging the run. Exceptions from the task are rethrown.
template <class T>
std::optional<T> runTask(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->done = true;
    outcome->error = e;
    if (!e) outcome->value.emplace(std::move(value));
  });
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!outcome->done && std::chrono::steady_clock::now() < end) io.run_one_until(end);
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(outcome->value);
}

}  // namespace qm::test
