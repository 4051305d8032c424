// The console writer over a real pipe or file in place of standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/os/console.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Standard error is the write end of a pipe the test reads, for the test's length.
class StderrPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fds_[1], STDERR_FILENO), STDERR_FILENO);
    // The test's own end: reads never wait.
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Writes that waited for the pipe would hang the test: fail it instead.
  template <typename Writes>
  static auto withoutWaiting(Writes writes) {
    auto written = std::async(std::launch::async, std::move(writes));
    if (written.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a write waited for the pipe";
      std::_Exit(1);  // the thread would stay in its write
    }
    return written.get();
  }
  static WriteOutcome writeWithoutWaiting(const std::string& text, bool urgent) {
    return withoutWaiting([&] { return consoleWrite(StdStream::Err, text, urgent); });
  }
  int unread() const {
    int n = -1;
    ::ioctl(fds_[0], FIONREAD, &n);
    return n;
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Fills the pipe to its last byte, as another writer could.
  void fill() {
    const std::string filler(4096, '.');
    for (std::size_t size = filler.size(); size > 0; size /= 2) {
      for (;;) {
        iovec iov{.iov_base = const_cast<char*>(filler.data()), .iov_len = size};
        if (::pwritev2(fds_[1], &iov, 1, -1, RWF_NOWAIT) <= 0) break;
      }
    }
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

std::string line(int i) {
  std::string text = "line " + std::to_string(i) + " ";
  return text + std::string(99 - text.size(), 'x') + "\n";
}

// Nobody reads: ordinary lines stop short of the end, and the lines that end
// the process still go out, whole and after them.
TEST_F(StderrPipe, OrdinaryTextLeavesRoomForUrgentText) {
  const int lines = withoutWaiting([] {
    int done = 0;
    while (consoleWrite(StdStream::Err, line(done), false) == WriteOutcome::Done) ++done;
    return done;
  });
  // The room kept is a small part of the pipe.
  EXPECT_GT(lines * 100, ::fcntl(fds_[1], F_GETPIPE_SZ) / 2);
  for (const char* end : {"end 1\n", "end 2\n", "end 3\n"})
    EXPECT_EQ(writeWithoutWaiting(end, true), WriteOutcome::Done);
  std::string want;
  for (int i = 0; i < lines; ++i) want += line(i);
  EXPECT_EQ(readAll(), want + "end 1\nend 2\nend 3\n");
}

// A pipe with no room at all: nothing is written, and the call comes back;
// once a page is read, the text goes whole.
TEST_F(StderrPipe, APipeWithoutRoomTakesNothingAndTheCallReturns) {
  fill();
  const int full = unread();
  EXPECT_EQ(writeWithoutWaiting("end\n", true), WriteOutcome::NoRoom);
  EXPECT_EQ(unread(), full);
  char page[4096];
  ASSERT_EQ(::read(fds_[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
  EXPECT_EQ(writeWithoutWaiting("end\n", true), WriteOutcome::Done);
  const std::string rest = readAll();
  EXPECT_EQ(rest.size(), static_cast<std::size_t>(full) - sizeof page + 4);
  EXPECT_TRUE(rest.ends_with(".end\n"));
}

// Text longer than the pipe goes out in parts while it is read: once begun it
// is finished, never offered again from its start.
TEST_F(StderrPipe, TextLongerThanThePipeIsFinishedOnceBegun) {
  std::string text;
  for (int i = 0; text.size() < (256u << 10); ++i) text += line(i);
  std::string got;
  std::thread reader([&] {
    while (got.size() < text.size()) {
      got += readAll();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(writeWithoutWaiting(text, false), WriteOutcome::Done);
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(ConsolePosix, AFileTakesEveryWriteWhole) {
  test::TempDir dir;
  const std::string path = dir.path() + "/err";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const WriteOutcome plain = consoleWrite(StdStream::Err, "plain\n", false);
  const WriteOutcome urgent = consoleWrite(StdStream::Err, "urgent\n", true);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(plain, WriteOutcome::Done);
  EXPECT_EQ(urgent, WriteOutcome::Done);
  char buf[64] = {};
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "plain\nurgent\n");
}

}  // namespace
}  // namespace qm
