#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>

namespace qm {

constexpr int kSignalInterrupt = 2;
constexpr int kSignalTerminate = 15;

// Interrupt and terminate, subscribed from construction on (before it, the
// system's default action applies). Holds at most one undelivered signal;
// further ones are dropped, so delivery never blocks.
class SignalQueue {
 public:
  explicit SignalQueue(asio::io_context& io);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Completes with the next signal's number, or 0 if the queue is destroyed first.
  asio::awaitable<int> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
