#include "platform/base/output_queue.hpp"

#include <algorithm>
#include <iterator>

namespace qm {

OutputQueue::OutputQueue(Sink sink, std::size_t maxPendingBytes, LossNote lossNote)
    : sink_(std::move(sink)),
      maxPending_(maxPendingBytes),
      lossNote_(std::move(lossNote)),
      thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void OutputQueue::insert(std::deque<Item>::iterator at, StdStream stream, std::string text, bool first) {
  pendingBytes_ += text.size();
  items_.insert(at, Item{stream, std::move(text), nextSeq_++, first});
  if (first) ++firstItems_;
}

void OutputQueue::queueLossNote(std::deque<Item>::iterator at, bool first) {
  if (dropped_ == 0) return;
  insert(at, StdStream::Err, lossNote_(dropped_), first);
  dropped_ = 0;
}

void OutputQueue::push(StdStream stream, std::string text) {
  {
    std::lock_guard lock(mu_);
    // Once dropping, keep dropping until there is room for more than a few
    // lines: a console that trickles gets one note now and then, not one a line.
    if (dropping_ || (pendingBytes_ > 0 && pendingBytes_ + text.size() > maxPending_)) {
      dropping_ = true;
      ++dropped_;
      return;
    }
    insert(items_.end(), stream, std::move(text), false);
  }
  queued_.notify_one();
}

void OutputQueue::pushFirst(StdStream stream, std::string text) {
  {
    std::lock_guard lock(mu_);
    const auto at = items_.begin() + static_cast<std::ptrdiff_t>(firstItems_);
    insert(at, stream, std::move(text), true);
    queueLossNote(items_.begin() + static_cast<std::ptrdiff_t>(firstItems_), true);
  }
  queued_.notify_one();
}

bool OutputQueue::flush(std::chrono::milliseconds limit) {
  return flushUntil(std::chrono::steady_clock::now() + limit, true);
}

void OutputQueue::flush() { flushUntil({}, false); }

bool OutputQueue::writtenBefore(std::uint64_t seq) const {
  if (writing_ && writingSeq_ < seq) return false;
  // Past the pushFirst pieces the order is that of seq: the first one is the oldest.
  const auto rest = items_.begin() + static_cast<std::ptrdiff_t>(firstItems_);
  if (rest != items_.end() && rest->seq < seq) return false;
  return std::none_of(items_.begin(), rest, [&](const Item& item) { return item.seq < seq; });
}

bool OutputQueue::flushUntil(std::chrono::steady_clock::time_point end, bool bounded) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = nextSeq_;
  const auto done = [&] { return writtenBefore(target); };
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
    if (item.first) --firstItems_;
    writing_ = true;
    writingSeq_ = item.seq;
    // The write may block for as long as the console wants; nothing waits on
    // the lock meanwhile.
    lock.unlock();
    sink_(item.stream, item.text);
    lock.lock();
    writing_ = false;
    pendingBytes_ -= item.text.size();
    if (dropping_ && pendingBytes_ <= maxPending_ / 2) {
      dropping_ = false;
      queueLossNote(items_.end(), false);
    }
    written_.notify_all();
  }
}

}  // namespace qm
