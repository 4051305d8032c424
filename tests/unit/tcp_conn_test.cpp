// Writes to a local connection: done in place when the socket takes them at
// once, through the loop otherwise, and never at the cost of the loop's other
// work.
#include "platform/net/tcp_conn.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/completions_per_turn.hpp"
#include "platform/net/socket_error.hpp"
#include "support/cancel_contract.hpp"
#include "support/connected_pair.hpp"
#include "support/run_task.hpp"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace qm::test {
namespace {

using asio::ip::tcp;

// A TcpConn on one end of a loopback connection; the other end is a plain
// socket for the test to read or break.
struct ConnPair {
  explicit ConnPair(asio::io_context& io) : ConnPair(ConnectedPair(io)) {}
  explicit ConnPair(ConnectedPair sockets) : peer(std::move(sockets.client)) {
    conn.emplace(std::move(sockets.server));
  }
  tcp::socket peer;
  std::optional<TcpConn> conn;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(TcpConnWrite, MoreThanTheConnectionHoldsArrivesWholeAndInOrder) {
  asio::io_context io;
  ConnPair pair(io);
  // A small send buffer, Nagle off as on a tunnel's sockets.
  pair.conn->socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));
  pair.conn->socket().set_option(tcp::no_delay(true));
  const std::vector<std::uint8_t> sent = pattern(1 << 20);
  std::optional<Error> done;
  asio::co_spawn(
      io, [&]() -> Task<void> { done = co_await pair.conn->writeAll(asio::buffer(sent)); }, asio::detached);
  // Nothing reads yet, so the write fills what the connection holds and the
  // rest waits in the loop.
  runReady(io);
  ASSERT_FALSE(done.has_value());
  std::vector<std::uint8_t> got(sent.size());
  std::thread reader([&] { asio::read(pair.peer, asio::buffer(got)); });
  const bool finished = runUntil(io, [&] { return done.has_value(); });
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*done) << done->message();
  EXPECT_TRUE(got == sent);
}

TEST(TcpConnWrite, WritesThatNeverWaitStillLetTheLoopRunItsOtherWork) {
  constexpr int kWrites = 200;
  asio::io_context io;
  ConnPair pair(io);
  std::thread drain([&] {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::error_code ec;
    while (pair.peer.read_some(asio::buffer(buf), ec) > 0) {
    }
  });
  int written = 0;
  int writtenWhenOtherRan = -1;
  const auto writer = [&]() -> Task<Error> {
    const std::uint8_t bytes[64] = {};
    asio::post(co_await asio::this_coro::executor, [&] { writtenWhenOtherRan = written; });
    for (; written < kWrites; ++written) {
      if (Error err = co_await pair.conn->writeAll(asio::buffer(bytes))) co_return err;
    }
    co_return Error();
  };
  const Error err = runTask(io, writer());
  pair.conn->close();
  drain.join();
  EXPECT_FALSE(err) << err.message();
  // The other work ran within a write or two, not after the whole run.
  EXPECT_GE(writtenWhenOtherRan, 0);
  EXPECT_LE(writtenWhenOtherRan, 2);
}

TEST(TcpConnRead, BytesThatAreWaitingStillLetTheLoopRunItsOtherWork) {
  constexpr int kReads = 200;
  asio::io_context io;
  ConnPair pair(io);
  // Every read finds its byte waiting, so none would ever have to wait.
  const std::vector<std::uint8_t> sent = pattern(kReads);
  asio::write(pair.peer, asio::buffer(sent));
  int read = 0;
  int readWhenOtherRan = -1;
  std::vector<std::uint8_t> got;
  const auto reader = [&]() -> Task<Error> {
    asio::post(co_await asio::this_coro::executor, [&] { readWhenOtherRan = read; });
    loopTurned();
    for (; read < kReads; ++read) {
      std::uint8_t byte = 0;
      auto [n, err] = co_await pair.conn->readSome(asio::buffer(&byte, 1));
      if (err) co_return err;
      got.push_back(byte);
    }
    co_return Error();
  };
  const Error err = runTask(io, reader());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(got == sent);
  // The first read took its byte in place, without a turn of the loop, and
  // the other work ran within a read or two, not after the whole run.
  EXPECT_GE(readWhenOtherRan, 1);
  EXPECT_LE(readWhenOtherRan, 2);
}

// How the peer's end reads, whether each read is taken in place or waits in
// the loop first.
TEST(TcpConnRead, ThePeersEndInPlaceOrAfterAWait) {
  struct Case {
    const char* name;
    bool inPlace;
    bool reset;  // else the peer ends its sending after "last"
  };
  std::vector<Case> cases = {{"end, in place", true, false}, {"end, after a wait", false, false}};
#if !defined(_WIN32)  // under wine a zero linger still closes with a FIN
  cases.push_back({"reset, in place", true, true});
  cases.push_back({"reset, after a wait", false, true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ConnPair pair(io);
    const std::string local = endpointText(pair.conn->socket().local_endpoint());
    const std::string remote = endpointText(pair.peer.local_endpoint());
    const auto peerEnds = [&] {
      asio::write(pair.peer, asio::buffer("last", 4));
      if (c.reset) {
        pair.peer.set_option(asio::socket_base::linger(true, 0));
        pair.peer.close();
      } else {
        pair.peer.shutdown(tcp::socket::shutdown_send);
      }
    };
    const auto reader = [&]() -> Task<std::pair<std::string, Error>> {
      std::string text;
      char buf[16];
      for (;;) {
        if (c.inPlace) loopTurned();  // every read may be taken in place
        auto [n, err] = co_await pair.conn->readSome(asio::buffer(buf));
        if (err) co_return std::pair{text, err};
        text.append(buf, n);
      }
    };
    if (c.inPlace) {
      peerEnds();
#if !defined(_WIN32)
      pollfd ready{pair.conn->socket().native_handle(), POLLIN | POLLRDHUP, 0};
      ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kHangLimit.count())), 1);  // the end has arrived
#endif
    }
    std::optional<std::pair<std::string, Error>> result;
    asio::co_spawn(io, reader(), [&](std::exception_ptr, std::pair<std::string, Error> r) { result = std::move(r); });
    if (!c.inPlace) {
      runReady(io);
      ASSERT_FALSE(result.has_value());  // the read waits
      peerEnds();
    }
    ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }));
    const Error& err = result->second;
    if (c.reset) {
      // A reset may overtake the bytes before it.
      EXPECT_EQ(err.message(),
                "read tcp " + local + "->" + remote + ": " + systemErrorText(asio::error::connection_reset));
    } else {
      EXPECT_EQ(result->first, "last");
      EXPECT_TRUE(err.isEof()) << err.message();
    }
  }
}

TEST(TcpConn, CancelEndsThePendingAndEveryLaterReadAndWrite) {
  asio::io_context io;
  ConnPair pair(io);
  expectCancelContract(runTask(io, cancelThenClose(*pair.conn)));
}

// Under wine a socket closes with a FIN even at zero linger; the Windows
// tests reset the connection from the Linux side instead.
#if !defined(_WIN32)
TEST(TcpConnWrite, ToAResetPeerIsANetworkRecordInTheSystemsWords) {
  asio::io_context io;
  ConnPair pair(io);
  const std::string local = endpointText(pair.conn->socket().local_endpoint());
  const std::string remote = endpointText(pair.peer.local_endpoint());
  // Closing with a zero linger resets the connection at once on loopback.
  pair.peer.set_option(asio::socket_base::linger(true, 0));
  pair.peer.close();
  pollfd ready{pair.conn->socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kHangLimit.count())), 1);  // the reset has arrived
  const Error err = runTask(io, pair.conn->writeAll(asio::buffer("data", 4)));
  EXPECT_EQ(err.message(),
            "write tcp " + local + "->" + remote + ": " + systemErrorText(asio::error::connection_reset));
}
#endif

}  // namespace
}  // namespace qm::test
