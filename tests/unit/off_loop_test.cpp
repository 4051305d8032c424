// Blocking work off the loop under a deadline: the answer comes back on the
// waiter's loop; a late one is dropped, and a waiter that left (its deadline
// came, or its loop dropped it) is never touched again.
#include "platform/base/off_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/run_task.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Work done on a thread of the test's own, answered when the test says: it
// tells when its deliver() has returned.
struct HeldWork {
  std::promise<void> release;
  std::promise<void> delivered;
  std::thread thread;

  void startFor(const OffLoopWaiterPtr<int>& waiter, int answer) {
    thread = std::thread([waiter, answer, go = release.get_future(), this]() mutable {
      go.wait();
      waiter->deliver(answer);
      delivered.set_value();
    });
  }
  ~HeldWork() {
    if (thread.joinable()) thread.join();
  }
};

TEST(OffLoop, TheAnswerComesBackOnTheWaitersLoop) {
  asio::io_context io;
  Deadline deadline(io.get_executor(), std::chrono::steady_clock::now() + kHangLimit);
  std::thread::id worker;
  std::thread::id resumedOn;
  const auto answer = runTask(io, [&]() -> Task<std::optional<int>> {
    auto result = co_await runOffLoop<int>(
        deadline,
        [&] {
          worker = std::this_thread::get_id();
          return 7;
        },
        [](const std::system_error&) { return -1; });
    resumedOn = std::this_thread::get_id();
    co_return result;
  }());
  EXPECT_EQ(answer, std::optional<int>(7));
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(OffLoop, AfterTheDeadlineTheLateAnswerIsDroppedAndNothingIsPosted) {
  asio::io_context io;
  Deadline deadline(io.get_executor(), std::chrono::steady_clock::now() + 20ms);
  HeldWork work;
  const auto answer = runTask(io, [&]() -> Task<std::optional<int>> {
    co_return co_await awaitOffLoop<int>(deadline, [&](const OffLoopWaiterPtr<int>& w) { work.startFor(w, 7); });
  }());
  EXPECT_EQ(answer, std::nullopt);
  work.release.set_value();
  work.delivered.get_future().wait();
  // The late answer left nothing for the loop to run.
  EXPECT_EQ(runReady(io), 0u);
}

TEST(OffLoop, ALoopThatEndsWhileTheWorkBlocksIsNeverTouchedAgain) {
  HeldWork work;
  {
    auto io = std::make_unique<asio::io_context>();
    Deadline deadline(io->get_executor(), std::chrono::steady_clock::now() + kHangLimit);
    bool started = false;
    asio::co_spawn(
        *io,
        [&]() -> Task<void> {
          co_await awaitOffLoop<int>(deadline, [&](const OffLoopWaiterPtr<int>& w) {
            work.startFor(w, 7);
            started = true;
          });
          ADD_FAILURE() << "the wait completed";
        },
        asio::detached);
    ASSERT_TRUE(runUntil(*io, [&] { return started; }));
    // Destroying the loop drops the waiting task: the deadline goes first,
    // then the loop (under the address sanitizer, a post to it would show).
    io->stop();
  }
  work.release.set_value();
  work.delivered.get_future().wait();
}

}  // namespace
}  // namespace qm::test
