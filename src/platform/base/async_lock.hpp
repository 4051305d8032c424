#pragma once

#include <asio/any_io_executor.hpp>
#include <deque>

#include "platform/base/deadline.hpp"
#include "platform/base/task.hpp"

namespace qm {

// A lock for the tasks of one event loop: one holder at a time, waiters served
// in the order they came, the lock passed straight to the next one. It keeps
// a connection's writes from interleaving on the wire.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  bool held() const { return held_; }

  // Takes the lock if nobody holds it.
  bool tryAcquire();

  // Completes true once the lock is ours; false, without it, when the
  // deadline (if one is given) comes first or cancelWaiters() is called
  // meanwhile.
  Task<bool> acquire(Deadline* deadline = nullptr);

  // Hands the lock to the first waiter, or frees it.
  void release();

  // Every pending acquire completes false.
  void cancelWaiters();

 private:
  struct Waiter;

  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace qm
