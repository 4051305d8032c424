#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/os/console.hpp"

namespace qm {

// Text for the console, written by a thread of its own: a console or pipe
// that stalls (a selection in a classic console window, a paused pager)
// stalls that thread alone, never the tasks that log. Each piece of text
// goes out whole, in one write, in the order it was pushed. A console that
// can say it has no room (a pipe on Linux) leaves the thread free meanwhile,
// so that a pushFirst piece takes the first room it gives. Text pushed soon
// after a write may wait up to kLinger, so that the thread wakes once for a
// burst of lines, not once a line.
class OutputQueue {
 public:
  // Writes a piece; urgent for the pushFirst pieces. NoRoom (nothing written,
  // after a short wait) makes the queue offer its first piece again, which by
  // then may be one pushed with pushFirst.
  using Sink = std::function<WriteOutcome(StdStream, std::string_view, bool urgent)>;
  // The text, for standard error, that says how many pieces were dropped.
  using LossNote = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::chrono::milliseconds kLinger{10};

  // sink does the writing. Up to maxPendingBytes wait unwritten; past them
  // pieces are dropped, and lossNote(count) later says how many.
  OutputQueue(Sink sink, std::size_t maxPendingBytes, LossNote lossNote, std::chrono::milliseconds linger = kLinger);
  // Writes what is still queued, then ends the thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues text at the end; never waits. A piece that would take the
  // unwritten bytes past maxPendingBytes is dropped and counted, and so is
  // every later one until the console has taken all but half of them; then
  // the loss note is queued. A piece larger than the bound still goes once
  // nothing else waits.
  void push(StdStream stream, std::string text);

  // Queues text ahead of every piece still waiting (behind earlier pushFirst
  // pieces), whatever the bound, followed by the loss note if pieces were
  // dropped since the last one: the lines that end the process.
  void pushFirst(StdStream stream, std::string text);

  // Waits until everything pushed before the call has been written; false
  // if limit passed first.
  bool flush(std::chrono::milliseconds limit);
  void flush();

  // Whether the thread lingers after a write, so that a push now leaves it asleep.
  bool lingering();

 private:
  struct Item {
    StdStream stream;
    std::string text;
    std::uint64_t seq;  // order of pushing
    bool first;         // from pushFirst
  };

  void run();
  void linger(std::unique_lock<std::mutex>& lock);
  // Under mu_: a piece the sink had no room for goes back to the head of its kind.
  void putBack(Item item);
  bool flushUntil(std::chrono::steady_clock::time_point end, bool bounded);
  // Under mu_.
  void insert(std::deque<Item>::iterator at, StdStream stream, std::string text, bool first);
  void queueLossNote(std::deque<Item>::iterator at, bool first);
  bool writtenBefore(std::uint64_t seq) const;

  Sink sink_;
  const std::size_t maxPending_;
  LossNote lossNote_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable queued_;   // the thread waits for work
  std::condition_variable written_;  // flushes wait for their text
  // The pushFirst pieces come first, then the others in the order of seq.
  std::deque<Item> items_;
  std::size_t firstItems_ = 0;    // pushFirst pieces at the front of items_
  std::size_t pendingBytes_ = 0;  // queued or being written
  std::uint64_t nextSeq_ = 0;
  std::uint64_t writingSeq_ = 0;  // valid while writing_
  bool writing_ = false;
  bool dropping_ = false;      // from a drop until half the bound is free again
  std::uint64_t dropped_ = 0;  // since the last loss note
  bool stopping_ = false;
  bool lingering_ = false;  // a push need not wake the thread
  int flushing_ = 0;        // flushes waiting
  std::thread thread_;
};

}  // namespace qm
