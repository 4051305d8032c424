#pragma once

// What every ByteStream promises about cancel() and close(), as one table
// that each stream's tests run against their own stream.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/net/byte_stream.hpp"

namespace qm::test {

// What each step answered, in the order they were taken.
struct CancelAnswers {
  bool pendingBeforeCancel = false;  // the read and the write were both waiting
  Error pendingRead, pendingWrite;   // cut short by cancel()
  Error laterRead, laterWrite;       // started after it
  Error closedRead, closedWrite;     // started after close()
};

// Over a stream whose peer neither sends nor reads: a read and a write too
// big for the socket buffers wait, cancel() cuts them short, then a read and
// a write are tried, then the stream is closed and they are tried again.
inline Task<CancelAnswers> cancelThenClose(ByteStream& stream) {
  auto ex = co_await asio::this_coro::executor;
  static const std::vector<std::uint8_t> kBig(32 << 20, 0x5a);
  struct Pending {
    std::uint8_t buf[64];
    std::optional<Error> read, write;
  };
  auto pending = std::make_shared<Pending>();
  asio::co_spawn(ex, stream.readSome(asio::buffer(pending->buf)),
                 [pending](std::exception_ptr, ReadResult r) { pending->read = std::move(r.err); });
  asio::co_spawn(ex, stream.writeAll(asio::buffer(kBig)),
                 [pending](std::exception_ptr, Error e) { pending->write = std::move(e); });
  // Neither can complete on its own; the pause only lets both reach their wait.
  asio::steady_timer pause(ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::use_awaitable);

  CancelAnswers a;
  a.pendingBeforeCancel = !pending->read && !pending->write;
  stream.cancel();
  while (!pending->read || !pending->write) co_await asio::post(ex, asio::use_awaitable);
  a.pendingRead = *pending->read;
  a.pendingWrite = *pending->write;

  std::uint8_t buf[64];
  a.laterRead = (co_await stream.readSome(asio::buffer(buf))).err;
  a.laterWrite = co_await stream.writeAll(asio::buffer(buf));
  stream.close();
  a.closedRead = (co_await stream.readSome(asio::buffer(buf))).err;
  a.closedWrite = co_await stream.writeAll(asio::buffer(buf));
  co_return a;
}

// Every answer is the operation's network record over a loopback connection
// with the cause the rule gives it.
inline void expectCancelContract(const CancelAnswers& a) {
  EXPECT_TRUE(a.pendingBeforeCancel) << "the read or the write did not wait";
  const struct {
    const char* step;
    const Error& err;
    const char* op;
    bool timedOut;  // else closed
  } rows[] = {
      {"pending read", a.pendingRead, "read", true},     {"pending write", a.pendingWrite, "write", true},
      {"later read", a.laterRead, "read", true},         {"later write", a.laterWrite, "write", true},
      {"read after close", a.closedRead, "read", false}, {"write after close", a.closedWrite, "write", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    const char* cause = row.timedOut ? "i/o timeout" : "use of closed network connection";
    const std::regex pattern(std::string(row.op) + R"( tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )" + cause);
    EXPECT_TRUE(std::regex_match(row.err.message(), pattern)) << row.err.message();
    EXPECT_EQ(row.err.is(Error::Condition::Timeout), row.timedOut) << row.err.message();
  }
}

}  // namespace qm::test
