#include "platform/base/output_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Collects what the queue writes; while closed, every write blocks, as in a
// console window with a selection or a pipe nobody reads.
class Console {
 public:
  void write(StdStream stream, std::string_view text) {
    std::unique_lock lock(mu_);
    open_.wait(lock, [this] { return isOpen_; });
    writes_.emplace_back(stream, std::string(text));
  }
  void close() {
    std::lock_guard lock(mu_);
    isOpen_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      isOpen_ = true;
    }
    open_.notify_all();
  }
  std::vector<std::pair<StdStream, std::string>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  bool isOpen_ = true;
  std::vector<std::pair<StdStream, std::string>> writes_;
};

OutputQueue::Sink sinkOf(Console& console) {
  return [&console](StdStream s, std::string_view text) { console.write(s, text); };
}

TEST(OutputQueue, EachPieceGoesOutWholeInTheOrderPushed) {
  Console console;
  OutputQueue queue(sinkOf(console), 1 << 20);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kLines; ++i) {
        queue.push(i % 2 ? StdStream::Err : StdStream::Out,
                   "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  queue.flush();
  const auto writes = console.writes();
  ASSERT_EQ(writes.size(), std::size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& [stream, text] : writes) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "out of order for thread " << t;
    EXPECT_EQ(stream, i % 2 ? StdStream::Err : StdStream::Out);
    EXPECT_EQ(text.size(), text.find('x') + 101) << "torn: " << text;
  }
}

TEST(OutputQueue, AStalledConsoleHoldsUpNoPushUntilTheBound) {
  Console console;
  constexpr std::size_t kBound = 64 * 1024;
  OutputQueue queue(sinkOf(console), kBound);
  console.close();
  // The first piece may already be taken by the writer, which then blocks.
  const std::string piece(1024, 'a');
  for (std::size_t i = 0; i < kBound / piece.size(); ++i) queue.push(StdStream::Err, piece);

  // Past the bound a push waits for room, and nothing is dropped meanwhile.
  std::atomic<bool> pushed{false};
  std::thread late([&] {
    queue.push(StdStream::Err, "late\n");
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(queue.flush(50ms));

  console.open();
  late.join();
  EXPECT_TRUE(queue.flush(10s));
  const auto writes = console.writes();
  ASSERT_EQ(writes.size(), kBound / piece.size() + 1);
  EXPECT_EQ(writes.back().second, "late\n");
}

TEST(OutputQueue, APieceLargerThanTheBoundStillGoes) {
  Console console;
  OutputQueue queue(sinkOf(console), 16);
  queue.push(StdStream::Out, std::string(1000, 'b'));
  queue.push(StdStream::Out, std::string(1000, 'c'));
  ASSERT_TRUE(queue.flush(10s));
  ASSERT_EQ(console.writes().size(), 2u);
  EXPECT_EQ(console.writes()[1].second, std::string(1000, 'c'));
}

TEST(OutputQueue, DestructionWritesWhatIsQueued) {
  Console console;
  {
    OutputQueue queue(sinkOf(console), 1 << 20);
    for (int i = 0; i < 100; ++i) queue.push(StdStream::Err, std::to_string(i));
  }
  ASSERT_EQ(console.writes().size(), 100u);
  EXPECT_EQ(console.writes().back().second, "99");
}

TEST(LogLine, TimestampPrefixAndLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  struct Case {
    std::string_view msg;
    std::string line;
  } cases[] = {
      {"隧道已建立 [127.0.0.1:50312]", "2026/01/02 03:04:05 隧道已建立 [127.0.0.1:50312]\n"},
      {"", "2026/01/02 03:04:05 \n"},
      {"ends in a line feed\n", "2026/01/02 03:04:05 ends in a line feed\n"},
      {"two\nlines", "2026/01/02 03:04:05 two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(t, c.msg), c.line);
  t.tm_year = 12 - 1900;  // four digits, always
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(formatLogLine(t, "x"), "0012/12/31 23:04:05 x\n");
}

}  // namespace
}  // namespace qm
