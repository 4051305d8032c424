#include "platform/base/output_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"
#include "support/run_until.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Collects what the queue writes; while closed, every write blocks, as in a
// console window with a selection or a pipe nobody reads, unless let through.
// While full, it has no room for what is not urgent, as a pipe that keeps its
// last room for the lines that end the process.
class Console {
 public:
  WriteOutcome write(StdStream stream, std::string_view text, bool urgent) {
    std::unique_lock lock(mu_);
    if (isFull_ && !urgent) {
      ++refused_;
      changed_.notify_all();
      // A console with no room waits a little for some before it says so.
      changed_.wait_for(lock, 1ms, [this] { return !isFull_; });
      return WriteOutcome::NoRoom;
    }
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return isOpen_ || passes_ > 0; });
    if (!isOpen_) --passes_;
    writes_.emplace_back(stream, std::string(text));
    changed_.notify_all();
    return WriteOutcome::Done;
  }
  void setFull(bool full) {
    {
      std::lock_guard lock(mu_);
      isFull_ = full;
    }
    changed_.notify_all();
  }
  // Waits until the queue's thread has been refused n times in all.
  void waitRefused(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return refused_ >= n; });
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
    changed_.notify_all();
  }
  // While closed: lets n more writes through, and waits until they are done.
  void letThrough(int n) {
    std::unique_lock lock(mu_);
    const std::size_t want = writes_.size() + static_cast<std::size_t>(n);
    passes_ += n;
    changed_.notify_all();
    changed_.wait(lock, [&] { return writes_.size() >= want; });
  }
  // Waits until the queue's thread has begun a write.
  void waitWriting() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return entered_ > writes_.size(); });
  }
  std::vector<std::pair<StdStream, std::string>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& [stream, text] : writes()) out.push_back(text);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool isOpen_ = true;
  bool isFull_ = false;
  int refused_ = 0;
  int passes_ = 0;
  std::size_t entered_ = 0;
  std::vector<std::pair<StdStream, std::string>> writes_;
};

std::string lossNote(std::uint64_t lost) { return "lost " + std::to_string(lost) + "\n"; }

OutputQueue::Sink sinkOf(Console& console) {
  return [&console](StdStream s, std::string_view text, bool urgent) { return console.write(s, text, urgent); };
}

TEST(OutputQueue, EachPieceGoesOutWholeInTheOrderPushed) {
  Console console;
  OutputQueue queue(sinkOf(console), 1 << 20, lossNote);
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

// Ten pieces of 100 bytes fill a bound of 1000; the first is being written
// when the console stalls.
class StalledOutput : public ::testing::Test {
 protected:
  static constexpr std::size_t kBound = 1000;

  void SetUp() override {
    console.close();
    for (int i = 0; i < 10; ++i) queue.push(StdStream::Err, piece(i));
    console.waitWriting();  // piece 0
  }
  static std::string piece(int i) { return std::to_string(i) + std::string(100 - std::to_string(i).size(), '.'); }
  static std::vector<std::string> pieces() {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) out.push_back(piece(i));
    return out;
  }
  // Pushes from another thread: a push that waits for the console fails the
  // test instead of hanging it.
  void pushWithoutWaiting(const std::string& text) {
    auto pushed = std::async(std::launch::async, [&] { queue.push(StdStream::Err, text); });
    ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready) << "a push waited for the console";
  }

  Console console;
  OutputQueue queue{sinkOf(console), kBound, lossNote};
};

TEST_F(StalledOutput, PastTheBoundPiecesAreDroppedAndOneNoteCountsThem) {
  pushWithoutWaiting("dropped 1");
  pushWithoutWaiting("dropped 2");
  EXPECT_FALSE(queue.flush(50ms));
  console.open();
  ASSERT_TRUE(queue.flush(10s));
  // The console took text again: the note is queued where the gap is.
  queue.push(StdStream::Err, "after");
  ASSERT_TRUE(queue.flush(10s));
  auto want = pieces();
  want.insert(want.end(), {"lost 2\n", "after"});
  EXPECT_EQ(console.texts(), want);
  EXPECT_EQ(console.writes()[10].first, StdStream::Err);
}

// A console that takes a piece now and then gets one note, not one per piece:
// dropping goes on until half the bound is free.
TEST_F(StalledOutput, DroppingGoesOnUntilHalfTheBoundIsFree) {
  pushWithoutWaiting("dropped 1");
  console.letThrough(3);  // 700 bytes wait: a piece of 100 would fit
  pushWithoutWaiting("dropped 2");
  console.letThrough(2);  // 500 wait: the note is queued behind them
  console.letThrough(6);
  EXPECT_TRUE(queue.flush(10s));
  queue.push(StdStream::Err, "after");
  console.open();
  ASSERT_TRUE(queue.flush(10s));
  auto want = pieces();
  want.insert(want.end(), {"lost 2\n", "after"});
  EXPECT_EQ(console.texts(), want);
}

// The lines that end the process go out next, whatever waits or was dropped,
// in their own order, each followed by the note of what was lost before it.
TEST_F(StalledOutput, EndingLinesGoAheadOfWhatWaitsWithTheLossNote) {
  pushWithoutWaiting("dropped 1");
  queue.pushFirst(StdStream::Err, "end 1");
  queue.pushFirst(StdStream::Out, "end 2");
  console.letThrough(4);  // the piece being written, then the ending lines
  EXPECT_EQ(console.texts(), (std::vector<std::string>{piece(0), "end 1", "lost 1\n", "end 2"}));
  EXPECT_EQ(console.writes()[3].first, StdStream::Out);
  console.open();
  ASSERT_TRUE(queue.flush(10s));
  auto want = std::vector<std::string>{piece(0), "end 1", "lost 1\n", "end 2"};
  for (int i = 1; i < 10; ++i) want.push_back(piece(i));
  EXPECT_EQ(console.texts(), want);
}

// A flush waits for what was pushed before it, even when as many ending lines
// pushed after it have gone out meanwhile.
TEST_F(StalledOutput, FlushWaitsForWhatWasPushedBeforeItNotForAsManyPieces) {
  auto flushed = std::async(std::launch::async, [&] { return queue.flush(10s); });
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 9; ++i) queue.pushFirst(StdStream::Err, "end");
  console.letThrough(10);  // piece 0 and the ending lines
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  console.letThrough(9);
  EXPECT_TRUE(flushed.get());
}

// The end of the process waits for its line even when nothing else waits.
TEST(OutputQueue, FlushWaitsForAnEndingLineBehindTheWrite) {
  Console console;
  OutputQueue queue(sinkOf(console), 1 << 20, lossNote);
  console.close();
  queue.push(StdStream::Err, "a");
  console.waitWriting();
  queue.pushFirst(StdStream::Err, "end");
  console.letThrough(1);
  EXPECT_FALSE(queue.flush(50ms));
  console.letThrough(1);
  EXPECT_TRUE(queue.flush(10s));
  EXPECT_EQ(console.texts(), (std::vector<std::string>{"a", "end"}));
}

// A console that says it has no room leaves the thread free: an ending line
// pushed meanwhile takes the room the others had none for, and they follow it
// in their order once there is room.
TEST(OutputQueue, AnEndingLineTakesTheRoomTheWaitingLinesHadNoneFor) {
  Console console;
  OutputQueue queue(sinkOf(console), 1 << 20, lossNote);
  console.setFull(true);
  queue.push(StdStream::Err, "a");
  queue.push(StdStream::Out, "b");
  console.waitRefused(2);  // "a", offered again
  queue.pushFirst(StdStream::Err, "end");
  ASSERT_TRUE(test::waitFor([&] { return !console.writes().empty(); }, test::kHangLimit));
  EXPECT_FALSE(queue.flush(50ms));
  EXPECT_EQ(console.texts(), std::vector<std::string>{"end"});
  console.setFull(false);
  ASSERT_TRUE(queue.flush(test::kHangLimit));
  EXPECT_EQ(console.texts(), (std::vector<std::string>{"end", "a", "b"}));
  EXPECT_EQ(console.writes()[2].first, StdStream::Out);
}

TEST(OutputQueue, APieceLargerThanTheBoundStillGoes) {
  Console console;
  OutputQueue queue(sinkOf(console), 16, lossNote);
  queue.push(StdStream::Out, std::string(1000, 'b'));
  ASSERT_TRUE(queue.flush(10s));
  queue.push(StdStream::Out, std::string(1000, 'c'));
  ASSERT_TRUE(queue.flush(10s));
  ASSERT_EQ(console.writes().size(), 2u);
  EXPECT_EQ(console.writes()[1].second, std::string(1000, 'c'));
}

TEST(OutputQueue, DestructionWritesWhatIsQueued) {
  Console console;
  {
    // A linger longer than any test: ending the queue does not wait it out.
    OutputQueue queue(sinkOf(console), 1 << 20, lossNote, std::chrono::hours(1));
    for (int i = 0; i < 100; ++i) queue.push(StdStream::Err, std::to_string(i));
  }
  ASSERT_EQ(console.writes().size(), 100u);
  EXPECT_EQ(console.writes().back().second, "99");
}

// After a write the thread lingers before it sleeps for good: a line pushed
// meanwhile waits for the next wake-up instead of making one, but nothing
// that must not wait is held up. The linger here outlasts any test, so what
// goes out early was woken for.
class LingeringOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.push(StdStream::Err, "a");
    // Written is not enough: the thread may not have begun its linger yet.
    ASSERT_TRUE(test::waitFor([&] { return queue.lingering(); }, test::kHangLimit));
    ASSERT_EQ(console.texts(), std::vector<std::string>{"a"});
    queue.push(StdStream::Err, "b");  // in the linger
  }
  Console console;
  OutputQueue queue{sinkOf(console), 1 << 20, lossNote, std::chrono::hours(1)};
};

TEST_F(LingeringOutput, ALinePushedMeanwhileWaitsForTheNextWakeUp) {
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(console.texts(), std::vector<std::string>{"a"});
}

TEST_F(LingeringOutput, AFlushEndsTheLinger) {
  ASSERT_TRUE(queue.flush(test::kHangLimit));
  EXPECT_EQ(console.texts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LingeringOutput, AnEndingLineEndsTheLingerAndGoesFirst) {
  queue.pushFirst(StdStream::Err, "end");
  ASSERT_TRUE(test::waitFor([&] { return console.writes().size() == 3; }, test::kHangLimit));
  EXPECT_EQ(console.texts(), (std::vector<std::string>{"a", "end", "b"}));
}

// A short linger: lines pushed in it still go out when it ends, unasked.
TEST(OutputQueue, LinesPushedInTheLingerGoOutWhenItEnds) {
  Console console;
  OutputQueue queue(sinkOf(console), 1 << 20, lossNote, 1ms);
  for (int i = 0; i < 20; ++i) {
    queue.push(StdStream::Err, std::to_string(i));
    if (i % 5 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(test::waitFor([&] { return console.writes().size() == 20; }, test::kHangLimit));
  EXPECT_EQ(console.texts().back(), "19");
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
