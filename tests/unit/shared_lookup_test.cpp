// Dials of one host and port that start close together share one lookup
// across loops; each waiter hears the answer on its own loop or gives up
// alone.
#include "platform/net/shared_lookup.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_task.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Counts its calls by port and answers each port only once released, or
// one call of it; the IPv4 address ends in the call's number, 1 for the first.
class FakeResolver {
 public:
  Resolve fn() {
    return [this](const std::string&, const std::string& port) {
      std::unique_lock lock(mu_);
      const int call = ++calls_[port];
      changed_.notify_all();
      changed_.wait(lock, [&] { return all_ || released_.count(port) > 0 || releasedCalls_.count({port, call}) > 0; });
      const auto p = static_cast<unsigned short>(std::stoi(port));
      const asio::ip::address_v4 v4({192, 0, 2, static_cast<unsigned char>(call)});
      return LookupAnswer{{}, {{v4, p}, {asio::ip::make_address("2001:db8::7"), p}}};
    };
  }
  void release(const std::string& port) {
    std::lock_guard lock(mu_);
    released_.insert(port);
    changed_.notify_all();
  }
  void releaseCall(const std::string& port, int call) {
    std::lock_guard lock(mu_);
    releasedCalls_.insert({port, call});
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    changed_.notify_all();
  }
  void unrelease(const std::string& port) {
    std::lock_guard lock(mu_);
    released_.erase(port);
  }
  int calls(const std::string& port) {
    std::lock_guard lock(mu_);
    return calls_[port];
  }
  bool waitCalls(const std::string& port, int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangLimit, [&] { return calls_[port] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> calls_;
  std::set<std::string> released_;
  std::set<std::pair<std::string, int>> releasedCalls_;
  bool all_ = false;
};

// Stands still until the test moves it.
class FakeClock {
 public:
  LookupClock fn() {
    return [this] { return now_.load(); };
  }
  void advance(std::chrono::milliseconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<TimePoint> now_{TimePoint{} + 1h};
};

// An event loop on a thread of its own, as the client runs one per core.
struct Loop {
  Loop() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Loop() {
    guard.reset();
    thread.join();
  }
  // True once everything posted to the loop before it has run: a waiter
  // started there has joined its lookup by then.
  bool settled() {
    std::promise<void> ran;
    asio::post(io, [&ran] { ran.set_value(); });
    return ran.get_future().wait_for(kHangLimit) == std::future_status::ready;
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// What one waiter heard, and where.
struct Heard {
  int completions = 0;
  std::optional<LookupAnswer> answer;
  std::thread::id thread;
};

class SharedLookupTest : public ::testing::Test {
 protected:
  void TearDown() override { fake_.releaseAll(); }

  // Starts a lookup on loop with its own budget; its outcome lands in heard.
  void wait(Loop& loop, const std::string& port, std::chrono::milliseconds budget, Heard& heard) {
    spawn(loop.io, [this, &loop, port, budget, &heard]() -> Task<void> {
      Deadline deadline(loop.io.get_executor(), std::chrono::steady_clock::now() + budget);
      auto answer = co_await lookup_.lookup("relay.example", port, deadline);
      std::lock_guard lock(mu_);
      ++heard.completions;
      heard.answer = std::move(answer);
      heard.thread = std::this_thread::get_id();
      done_.notify_all();
    });
  }
  bool waitDone(const std::vector<const Heard*>& all) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, kHangLimit, [&] {
      return std::all_of(all.begin(), all.end(), [](const Heard* h) { return h->completions > 0; });
    });
  }
  int completions(const Heard& heard) {
    std::lock_guard lock(mu_);
    return heard.completions;
  }

  FakeResolver fake_;
  Loop a_, b_;
  FakeClock clock_;
  SharedLookup lookup_{fake_.fn(), clock_.fn()};
  std::mutex mu_;
  std::condition_variable done_;
};

TEST_F(SharedLookupTest, OverlappingDialsShareOneLookupAndEachHearsItOnItsOwnLoop) {
  std::vector<Heard> onA(3), onB(3);
  for (auto& h : onA) wait(a_, "443", 20s, h);
  for (auto& h : onB) wait(b_, "443", 20s, h);
  // All six are waiting before the answer can come.
  ASSERT_TRUE(a_.settled() && b_.settled());
  ASSERT_TRUE(fake_.waitCalls("443", 1));
  // Another port is another lookup, and it never waits behind the first.
  Heard other;
  wait(b_, "8443", 20s, other);
  fake_.release("8443");
  ASSERT_TRUE(waitDone({&other}));
  ASSERT_TRUE(other.answer);
  EXPECT_EQ(other.answer->addresses.front().port(), 8443);
  for (const auto& h : onA) EXPECT_EQ(completions(h), 0);

  fake_.release("443");
  std::vector<const Heard*> all;
  for (const auto& h : onA) all.push_back(&h);
  for (const auto& h : onB) all.push_back(&h);
  ASSERT_TRUE(waitDone(all));
  EXPECT_EQ(fake_.calls("443"), 1);
  for (const auto& [heard, loop] : {std::pair{&onA, &a_}, std::pair{&onB, &b_}}) {
    for (const auto& h : *heard) {
      ASSERT_TRUE(h.answer);
      EXPECT_EQ(h.answer->addresses.size(), 2u);
      EXPECT_EQ(h.thread, loop->thread.get_id());
    }
  }

  // Nothing outlives the lookup in flight: the next dial asks again.
  fake_.unrelease("443");
  Heard later;
  wait(a_, "443", 20s, later);
  ASSERT_TRUE(fake_.waitCalls("443", 2));
  fake_.release("443");
  ASSERT_TRUE(waitDone({&later}));
}

TEST_F(SharedLookupTest, AWaiterWhoseBudgetEndsGivesUpAloneAndTheLateAnswerIsDropped) {
  Heard patient, hurried;
  wait(a_, "443", 20s, patient);
  ASSERT_TRUE(fake_.waitCalls("443", 1));
  wait(b_, "443", 50ms, hurried);
  ASSERT_TRUE(waitDone({&hurried}));
  EXPECT_FALSE(hurried.answer);
  EXPECT_EQ(completions(patient), 0);

  fake_.release("443");
  ASSERT_TRUE(waitDone({&patient}));
  ASSERT_TRUE(patient.answer);
  EXPECT_EQ(fake_.calls("443"), 1);
  // The late answer reached no one who had gone: run b's loop past it.
  Heard after;
  wait(b_, "443", 20s, after);
  ASSERT_TRUE(waitDone({&after}));
  EXPECT_EQ(completions(hurried), 1);
  EXPECT_FALSE(hurried.answer);
}

// A lookup in flight past the join window is left to those that joined it:
// a later dial asks again and hears its own answer, not the older one.
TEST_F(SharedLookupTest, ADialPastTheJoinWindowStartsItsOwnLookupAndTheOlderOneStillAnswersItsJoiners) {
  const auto window = SharedLookup::kJoinWindow;
  Heard first, joined, own, joinedOwn, late;
  wait(a_, "443", 20s, first);
  ASSERT_TRUE(fake_.waitCalls("443", 1));
  clock_.advance(window - 1ms);
  wait(b_, "443", 20s, joined);
  ASSERT_TRUE(b_.settled());
  EXPECT_EQ(fake_.calls("443"), 1);

  // Exactly the window's age is past it.
  clock_.advance(1ms);
  wait(a_, "443", 20s, own);
  ASSERT_TRUE(fake_.waitCalls("443", 2));
  clock_.advance(window - 1ms);
  wait(b_, "443", 20s, joinedOwn);
  ASSERT_TRUE(b_.settled());

  // The older answer reaches its own waiters and no one else; the newer
  // lookup is still there to join.
  fake_.releaseCall("443", 1);
  ASSERT_TRUE(waitDone({&first, &joined}));
  wait(a_, "443", 20s, late);
  ASSERT_TRUE(a_.settled() && b_.settled());
  EXPECT_EQ(completions(own), 0);
  EXPECT_EQ(completions(joinedOwn), 0);
  EXPECT_EQ(completions(late), 0);
  EXPECT_EQ(fake_.calls("443"), 2);

  fake_.releaseCall("443", 2);
  ASSERT_TRUE(waitDone({&own, &joinedOwn, &late}));
  EXPECT_EQ(fake_.calls("443"), 2);
  const std::vector<std::pair<const Heard*, std::string>> expected{{&first, "192.0.2.1"},
                                                                   {&joined, "192.0.2.1"},
                                                                   {&own, "192.0.2.2"},
                                                                   {&joinedOwn, "192.0.2.2"},
                                                                   {&late, "192.0.2.2"}};
  for (const auto& [heard, address] : expected) {
    ASSERT_TRUE(heard->answer);
    EXPECT_EQ(heard->answer->addresses.front().address().to_string(), address);
  }
}

}  // namespace
}  // namespace qm::test
