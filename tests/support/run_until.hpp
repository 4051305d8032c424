#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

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

// Polls pred until it holds; false if timeout passed first. For state that
// wakes no waiter of ours (another thread's, a relay script's).
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  for (const auto end = std::chrono::steady_clock::now() + timeout; !pred();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qm::test
