#include "platform/base/output_queue.hpp"

namespace qm {

OutputQueue::OutputQueue(Sink sink, std::size_t maxPendingBytes)
    : sink_(std::move(sink)), maxPending_(maxPendingBytes), thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void OutputQueue::push(StdStream stream, std::string text) {
  std::unique_lock lock(mu_);
  // A piece larger than the bound still goes, once nothing else waits.
  written_.wait(lock, [&] { return pendingBytes_ == 0 || pendingBytes_ + text.size() <= maxPending_; });
  pendingBytes_ += text.size();
  items_.push_back({stream, std::move(text)});
  ++pushed_;
  lock.unlock();
  queued_.notify_one();
}

bool OutputQueue::flush(std::chrono::milliseconds limit) {
  return flushUntil(std::chrono::steady_clock::now() + limit, true);
}

void OutputQueue::flush() { flushUntil({}, false); }

bool OutputQueue::flushUntil(std::chrono::steady_clock::time_point end, bool bounded) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = pushed_;
  const auto done = [&] { return done_ >= target; };
  if (!bounded) {
    written_.wait(lock, done);
    return true;
  }
  return written_.wait_until(lock, end, done);
}

void OutputQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return !items_.empty() || stopping_; });
    if (items_.empty()) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    // The write may block for as long as the console wants; nothing waits on
    // the lock meanwhile.
    lock.unlock();
    sink_(item.stream, item.text);
    lock.lock();
    pendingBytes_ -= item.text.size();
    ++done_;
    written_.notify_all();
  }
}

}  // namespace qm
