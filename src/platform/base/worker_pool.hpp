#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qm {

// Threads for the blocking calls a loop must not make: name lookups and the
// system's certificate checks. A job never waits behind another: when no
// worker is idle, a new one starts. Workers are kept between jobs, so a
// tunnel's set-up starts no thread. One idle for longer than the linger ends,
// unless it is among the few kept, and the pool joins it: no thread is ever
// detached, since a detached thread's end races the next thread's start in
// some threading libraries.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds linger = std::chrono::seconds(10), std::size_t keep = 2);
  // Lets the jobs queued and running finish, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's own, never destroyed: a job blocked in the system may
  // outlast main.
  static WorkerPool& shared();

  // Runs job on a worker. Throws std::system_error when it needs a new
  // thread and none can be had; the job is then dropped.
  void run(std::function<void()> job);

  // Workers alive now, busy or idle; and those waiting for a job.
  std::size_t workers();
  std::size_t idle();

 private:
  using Workers = std::list<std::thread>;
  void work(Workers::iterator self);

  const std::chrono::milliseconds linger_;
  const std::size_t keep_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  Workers workers_;
  Workers ended_;  // ended on their own, to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qm
