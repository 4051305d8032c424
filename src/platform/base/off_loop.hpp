#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/base/task.hpp"
#include "platform/base/worker_pool.hpp"

namespace qm {

// One loop's wait for the answer of blocking work that another thread does.
// The one lifetime rule of such work: a late answer is dropped, and nothing
// touches a waiter that left. Leaving happens on the waiter's loop, when its
// deadline comes or its task is dropped; once leave() has returned nothing is
// posted to that loop any more, so the loop may end while the work still
// blocks.
template <class Result>
class OffLoopWaiter : public std::enable_shared_from_this<OffLoopWaiter<Result>> {
 public:
  OffLoopWaiter(asio::any_io_executor ex, std::function<void(Result)> handler)
      : ex_(std::move(ex)), handler_(std::move(handler)) {}

  // From any thread, at most once: the answer goes to the waiter's loop,
  // unless the waiter has left.
  void deliver(Result result) {
    std::lock_guard lock(mu_);
    if (!handler_) return;
    // Posted under the lock, so that leave() cannot return meanwhile.
    asio::post(ex_, [self = this->shared_from_this(), result = std::move(result)]() mutable {
      std::function<void(Result)> handler;
      {
        std::lock_guard lock(self->mu_);
        handler = std::move(self->handler_);
      }
      if (handler) handler(std::move(result));
    });
  }

  // On the waiter's loop.
  void leave() {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }

 private:
  std::mutex mu_;
  const asio::any_io_executor ex_;
  std::function<void(Result)> handler_;  // empty once the answer is out or the waiter left
};

template <class Result>
using OffLoopWaiterPtr = std::shared_ptr<OffLoopWaiter<Result>>;

// Hands a waiter on the deadline's loop to start, which arranges for the
// answer to be delivered to it from elsewhere, and awaits that answer:
// nullopt when the deadline came first.
template <class Result, class Start>
Task<std::optional<Result>> awaitOffLoop(Deadline& deadline, Start start) {
  OffLoopWaiterPtr<Result> waiter;
  // Also when the loop drops this task.
  const ScopeExit left([&] {
    if (waiter) waiter->leave();
  });
  co_return co_await deadline.race<Result>([&](auto handler) {
    waiter = std::make_shared<OffLoopWaiter<Result>>(deadline.executor(), std::move(handler));
    start(waiter);
  });
}

// Runs job on the process's workers and awaits its result under the deadline
// (nullopt: the deadline came first, and the result is dropped when it
// comes). When no thread can be had the result is noThread's, at once.
// Pass job as a named object: GCC 12 destroys a capturing lambda that is a
// temporary of a co_await expression twice.
template <class Result, class Job, class NoThread>
Task<std::optional<Result>> runOffLoop(Deadline& deadline, Job job, NoThread noThread) {
  co_return co_await awaitOffLoop<Result>(deadline, [&](const OffLoopWaiterPtr<Result>& waiter) {
    try {
      WorkerPool::shared().run([waiter, job = std::move(job)]() mutable { waiter->deliver(job()); });
    } catch (const std::system_error& e) {
      waiter->deliver(noThread(e));
    }
  });
}

}  // namespace qm
