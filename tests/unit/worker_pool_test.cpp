// Blocking jobs off the loops: none waits behind another, workers are kept
// between jobs and the ones idle too long end and are joined.
#include "platform/base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/run_until.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that wait on it until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the job in, then waits for the gate; false if it stayed shut.
  bool pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    return changed_.wait_for(lock, kHangLimit, [&] { return open_; });
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangLimit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(WorkerPool, NoJobWaitsBehindABlockedOne) {
  WorkerPool pool;
  Gate gate;
  constexpr int kJobs = 8;
  std::atomic<int> passed{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.run([&] {
      if (gate.pass()) ++passed;
    });
  }
  // Every job is running at once, each on its own worker.
  EXPECT_TRUE(gate.waitFor(kJobs));
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kJobs));
  gate.open();
  EXPECT_TRUE(waitFor([&] { return passed == kJobs; }));
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextJobAndLetsGoOfWhatTheLastHeld) {
  WorkerPool pool;
  std::set<std::thread::id> ran;
  std::mutex mu;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> done{false};
    pool.run([&, held] {
      std::lock_guard lock(mu);
      ran.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    // A finished job's captures go with it, though its worker stays: a loop's
    // work guard held there would keep the loop running for ever.
    ASSERT_TRUE(waitFor([&] { return held.use_count() == 1; })) << "job " << i;
    ASSERT_TRUE(waitFor([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, WorkersIdlePastTheLingerEndDownToTheKeptOnes) {
  WorkerPool pool(20ms, 1);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.run([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitFor(4));
  gate.open();
  EXPECT_TRUE(waitFor([&] { return pool.workers() == 1; }));
  // Those that ended are joined on the way, and the pool still runs jobs.
  std::atomic<bool> done{false};
  pool.run([&] { done = true; });
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(WorkerPool, DestroyingItFinishesEveryJobQueuedOrRunning) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 3; ++i) {
      pool.run([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace qm::test
