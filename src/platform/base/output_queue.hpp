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
// goes out whole, in one write, in the order it was pushed.
class OutputQueue {
 public:
  using Sink = std::function<void(StdStream, std::string_view)>;

  // sink does the writing. Up to maxPendingBytes wait unwritten before a push
  // has to wait for room.
  OutputQueue(Sink sink, std::size_t maxPendingBytes);
  // Writes what is still queued, then ends the thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues text; waits only while more than maxPendingBytes are unwritten.
  // Nothing is ever dropped.
  void push(StdStream stream, std::string text);

  // Waits until everything pushed before the call has been written; false
  // if limit passed first.
  bool flush(std::chrono::milliseconds limit);
  void flush();

 private:
  struct Item {
    StdStream stream;
    std::string text;
  };

  void run();
  bool flushUntil(std::chrono::steady_clock::time_point end, bool bounded);

  Sink sink_;
  const std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable queued_;   // the thread waits for work
  std::condition_variable written_;  // pushes wait for room, flushes for their text
  std::deque<Item> items_;
  std::size_t pendingBytes_ = 0;  // queued or being written
  std::uint64_t pushed_ = 0;      // items pushed so far
  std::uint64_t done_ = 0;        // items written so far
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qm
