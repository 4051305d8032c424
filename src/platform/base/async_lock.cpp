#include "platform/base/async_lock.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <optional>
#include <utility>

namespace qm {

// Lives on the waiting task's frame; its timer never expires on its own and is
// cancelled to wake the task, by a grant or by giving up.
struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, TimePoint::max()) {}
  asio::steady_timer wake;
  bool granted = false;
};

bool AsyncLock::tryAcquire() {
  if (held_) return false;
  held_ = true;
  return true;
}

Task<bool> AsyncLock::acquire(Deadline* deadline) {
  if (tryAcquire()) co_return true;
  if (deadline != nullptr && deadline->expired()) co_return false;
  Waiter w(ex_);
  waiters_.push_back(&w);
  std::optional<Deadline::Hook> hook;
  if (deadline != nullptr) {
    hook = deadline->onExpiry([this, &w] {
      // Out of the line at once, so no release can grant it any more.
      std::erase(waiters_, &w);
      w.wake.cancel();
    });
  }
  co_await w.wake.async_wait(kAsTuple);
  co_return w.granted;
}

void AsyncLock::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

void AsyncLock::cancelWaiters() {
  for (Waiter* w : std::exchange(waiters_, {})) w->wake.cancel();
}

}  // namespace qm
