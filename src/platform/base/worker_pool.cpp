#include "platform/base/worker_pool.hpp"

#include <utility>

#include "platform/base/scope_exit.hpp"

namespace qm {

WorkerPool::WorkerPool(std::chrono::milliseconds linger, std::size_t keep) : linger_(linger), keep_(keep) {}

WorkerPool::~WorkerPool() {
  Workers all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    all.splice(all.end(), workers_);
    all.splice(all.end(), ended_);
  }
  for (auto& t : all) t.join();
}

WorkerPool& WorkerPool::shared() {
  static auto* const pool = new WorkerPool();
  return *pool;
}

void WorkerPool::run(std::function<void()> job) {
  Workers ended;
  // Those that left their loop only return now, so joining them is brief; it
  // is done on every way out, after the lock: a joinable thread must never be
  // destroyed.
  const ScopeExit joinEnded([&ended] {
    for (auto& t : ended) t.join();
  });
  std::unique_lock lock(mu_);
  ended.swap(ended_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    // Woken after the lock is let go, the worker need not wait for it.
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    const auto self = workers_.emplace(workers_.end());
    try {
      // The worker takes the lock before it looks at self, so it finds it set.
      *self = std::thread(&WorkerPool::work, this, self);
    } catch (...) {
      workers_.erase(self);
      throw;
    }
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
}

std::size_t WorkerPool::workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t WorkerPool::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::work(Workers::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, linger_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (!woken && workers_.size() > keep_) {
      // Whoever ended before is joined here, so at most one waits for it.
      Workers earlier;
      earlier.swap(ended_);
      ended_.splice(ended_.end(), workers_, self);
      lock.unlock();
      for (auto& t : earlier) t.join();
      return;
    }
  }
}

}  // namespace qm
