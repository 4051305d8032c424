#include "platform/base/output_queue.hpp"

#include <algorithm>
#include <iterator>

namespace qm {

OutputQueue::OutputQueue(Sink sink, std::size_t maxPendingBytes, LossNote lossNote, std::chrono::milliseconds linger)
    : sink_(std::move(sink)),
      maxPending_(maxPendingBytes),
      lossNote_(std::move(lossNote)),
      linger_(linger),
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
    if (lingering_) return;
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

bool OutputQueue::lingering() {
  std::lock_guard lock(mu_);
  return lingering_;
}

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
  // Whoever waits for the text must not wait out the linger as well.
  ++flushing_;
  queued_.notify_one();
  const bool written = bounded ? written_.wait_until(lock, end, done) : (written_.wait(lock, done), true);
  --flushing_;
  return written;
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
    const WriteOutcome outcome = sink_(item.stream, item.text, item.first);
    lock.lock();
    writing_ = false;
    if (outcome == WriteOutcome::NoRoom) {
      putBack(std::move(item));
      continue;
    }
    pendingBytes_ -= item.text.size();
    if (dropping_ && pendingBytes_ <= maxPending_ / 2) {
      dropping_ = false;
      queueLossNote(items_.end(), false);
    }
    written_.notify_all();
    if (items_.empty()) linger(lock);
  }
}

void OutputQueue::putBack(Item item) {
  // The oldest of its kind: ahead of the rest of them, behind any pushFirst pieces.
  const bool first = item.first;
  const auto at = first ? items_.begin() : items_.begin() + static_cast<std::ptrdiff_t>(firstItems_);
  items_.insert(at, std::move(item));
  if (first) ++firstItems_;
}

void OutputQueue::linger(std::unique_lock<std::mutex>& lock) {
  // A tunnel's lines come within a few milliseconds of each other, and a
  // busy client's tunnels more often still: for a moment after a write, a
  // push leaves this thread asleep, and what came meanwhile goes out at the
  // next wake-up. One wake-up for many lines instead of one each; no line
  // waits longer than the linger, and ending lines and flushes do not wait.
  lingering_ = true;
  queued_.wait_for(lock, linger_, [&] { return stopping_ || flushing_ > 0 || firstItems_ > 0; });
  lingering_ = false;
}

}  // namespace qm
